#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing brivane
# need and that are missing. Quiet when everything is present; safe to run as
# root with no terminal.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  nginx python3 python3-pyftpdlib curl time iproute2
  libpng-dev libjpeg62-turbo-dev zlib1g-dev libexpat1-dev
  mktorrent transmission-cli rhash
  libsdl2-dev libx11-dev libfreetype-dev fonts-wqy-microhei xvfb xauth xdotool
  libsdl2-mixer-dev zenity xdg-utils
  firefox-esr imagemagick
)
# `make fuzz` only: clang with libFuzzer and its sanitizer runtimes.
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi
# `make bench` only: a segmented downloader to measure against.
if [ "${1:-}" = "bench" ]; then
  packages+=(aria2)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
