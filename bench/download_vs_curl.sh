#!/usr/bin/env bash
# The same file fetched from nginx on 127.0.0.1 by `curl -o` and by brivane
# (engine_* calls alone) and by brivane through the ovk_ calls (the task
# manager above the engine, as the user interface drives it), each timed by
# /usr/bin/time: wall, user + system CPU and peak RSS, one line per tool (the
# faster of two runs), then the ratios to curl. Every copy must be byte-identical. BENCH_SIZE_MB chooses
# the size (default 1024).
# Then the engine's download limit: a 20 KB/s limit measured over 10 s.
# Usage: bench/download_vs_curl.sh [path of brivane_download_bench]
set -euo pipefail

size_mb=${BENCH_SIZE_MB:-1024}
case $size_mb in '' | *[!0-9]* | 0)
  echo "download_vs_curl: BENCH_SIZE_MB must be a positive whole number" >&2
  exit 2
  ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$here/build/release/bench/brivane_download_bench}
[ -x "$prog" ] || { echo "download_vs_curl: $prog not built (make bench)" >&2; exit 2; }
ovk_prog=$(dirname "$prog")/brivane_ovk_download_bench
[ -x "$ovk_prog" ] || { echo "download_vs_curl: $ovk_prog not built (make bench)" >&2; exit 2; }
for tool in nginx curl /usr/bin/time cmp python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] ||
    { echo "download_vs_curl: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done
. "$here/bench/bench_nginx.sh"
bench_nginx_start download_vs_curl "$size_mb"
limit=${BENCH_TIMEOUT_S:-600}
# time's figures: wall seconds, user seconds, system seconds, peak RSS in KiB.
fmt='%e %U %S %M'
# Each run starts with nothing of the runs before it still waiting to be
# written (the source file included): a tool that syncs its file would
# otherwise share the device with the previous tool's write-back. Each copy
# is compared and deleted right after its run, so every tool writes into
# memory the page cache has used before.
# On a virtual machine the first run after a quiet spell can still pay up to a
# second more system time for memory the guest touches anew, whichever tool
# it is: every tool runs twice, in two rounds of mirrored order, and its
# faster run is shown (its peak RSS is the larger of the two).
run_tool() { # tool (curl, brivane or ovk), round
  local tool=$1 out="$work/$1.$2.time" left
  rm -rf "$work/run"
  mkdir -m 700 "$work/run" "$work/run/dl"
  sync
  case $tool in
  curl) /usr/bin/time -f "$fmt" -o "$out" curl -s --max-time "$limit" -o "$work/run/dl/big.bin" "$url" ;;
  brivane) BENCH_TIMEOUT_S=$limit /usr/bin/time -f "$fmt" -o "$out" "$prog" "$url" "$work/run/dl" big.bin ;;
  ovk) BENCH_TIMEOUT_S=$limit /usr/bin/time -f "$fmt" -o "$out" "$ovk_prog" "$url" "$work/run" "$work/run/dl" ;;
  esac
  cmp "$work/www/big.bin" "$work/run/dl/big.bin"
  left=$(find "$work/run/dl" -name '*.qv*' | wc -l)
  [ "$left" = 0 ] || echo "download_vs_curl: $tool left $left work files" >&2
  rm -rf "$work/run"
}
for tool in curl brivane ovk; do run_tool "$tool" 1; done
for tool in ovk brivane curl; do run_tool "$tool" 2; done

awk -v mb="$size_mb" '
  FNR == 1 {
    t = FILENAME; sub(/^.*\//, "", t); sub(/\..*$/, "", t)
    w = $1; c = $2 + $3; r = $4 / 1024
    if (!(t in wall) || w < wall[t]) { wall[t] = w; cpu[t] = c }
    if (r > rss[t]) rss[t] = r
  }
  function line(name, t) {
    printf "%-13s %d MiB  wall %.2f s  cpu %.2f s  peak rss %.1f MiB\n", name, mb, wall[t], cpu[t], rss[t]
  }
  function ratio(name, t) {
    printf "ratio %s/curl:  wall %.2f  cpu %.2f  peak rss %.2f\n", name,
      wall[t] / (wall["curl"] > 0 ? wall["curl"] : 0.01), cpu[t] / (cpu["curl"] > 0 ? cpu["curl"] : 0.01),
      rss[t] / (rss["curl"] > 0 ? rss["curl"] : 1)
  }
  END {
    line("curl:", "curl"); line("brivane:", "brivane"); line("brivane ovk:", "ovk")
    ratio("brivane", "brivane"); ratio("ovk", "ovk")
  }' "$work"/curl.*.time "$work"/brivane.*.time "$work"/ovk.*.time

# The download limit, measured on a file far larger than 13 s of it.
head -c $((2 * 1048576)) /dev/urandom >"$work/www/slow.bin"
chmod 644 "$work/www/slow.bin"
mkdir -m 700 "$work/limited"
BENCH_LIMIT_KBS=20 "$prog" "http://127.0.0.1:$port/slow.bin" "$work/limited" slow.bin
