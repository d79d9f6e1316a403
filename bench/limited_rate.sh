#!/usr/bin/env bash
# A server that limits each connection (nginx `limit_rate`, default 4m) and
# one file (BENCH_LIMITED_MB, default 48 MiB), fetched by `curl -o` (one
# connection), by `aria2c -x5 -s5 -k1M` (five: its default smallest piece of
# 20 MiB would leave it two on this file) and by brivane through the ovk_
# calls: wall time and the number of requests the server saw, one line per
# tool (the faster of two runs, in mirrored order), with the bytes the server
# sent as a multiple of the file's size, then brivane's ratios.
# Every copy must be byte-identical.
# Usage: bench/limited_rate.sh [path of brivane_ovk_download_bench]
set -euo pipefail

size_mb=${BENCH_LIMITED_MB:-48}
rate=${BENCH_RATE:-4m}
case $size_mb in '' | *[!0-9]* | 0)
  echo "limited_rate: BENCH_LIMITED_MB must be a positive whole number" >&2
  exit 2
  ;;
esac
case $rate in '' | *[!0-9kmKM]*)
  echo "limited_rate: BENCH_RATE must be a number with an optional k or m" >&2
  exit 2
  ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
ovk_prog=${1:-$here/build/release/bench/brivane_ovk_download_bench}
[ -x "$ovk_prog" ] || { echo "limited_rate: $ovk_prog not built (make bench)" >&2; exit 2; }
for tool in nginx curl aria2c /usr/bin/time cmp python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] ||
    { echo "limited_rate: $tool missing (scripts/install-deps.sh bench)" >&2; exit 2; }
done
. "$here/bench/bench_nginx.sh"
bench_nginx_start limited_rate "$size_mb" "limit_rate $rate;"
limit=${BENCH_TIMEOUT_S:-600}
run_tool() { # tool (curl, aria2c or ovk), round
  local tool=$1 out="$work/$1.$2.time" before after
  rm -rf "$work/run"
  mkdir -m 700 "$work/run" "$work/run/dl"
  before=$(grep -c 'GET /big.bin' "$work/access.log" || true)
  case $tool in
  curl) /usr/bin/time -f '%e' -o "$out" curl -s --max-time "$limit" -o "$work/run/dl/big.bin" "$url" ;;
  aria2c) /usr/bin/time -f '%e' -o "$out" aria2c -q -x5 -s5 -k1M --allow-overwrite=true \
      --file-allocation=none --timeout="$limit" -d "$work/run/dl" -o big.bin "$url" ;;
  ovk) BENCH_TIMEOUT_S=$limit /usr/bin/time -f '%e' -o "$out" "$ovk_prog" "$url" "$work/run" "$work/run/dl" ;;
  esac
  cmp "$work/www/big.bin" "$work/run/dl/big.bin"
  after=$(grep -c 'GET /big.bin' "$work/access.log" || true)
  echo "$((after - before))" >>"$out"
  # Bytes the server sent for this run (the log's tenth field, body bytes):
  # beyond the file's size is what the tool fetched twice.
  awk -v skip="$before" '/GET \/big.bin/ && ++n > skip { s += $10 } END { printf "%d\n", s }' \
    "$work/access.log" >>"$out"
  rm -rf "$work/run"
}
for tool in curl aria2c ovk; do run_tool "$tool" 1; done
for tool in ovk aria2c curl; do run_tool "$tool" 2; done

awk -v mb="$size_mb" -v rate="$rate" '
  FNR == 1 { t = FILENAME; sub(/^.*\//, "", t); sub(/\..*$/, "", t); w = $1 }
  FNR == 2 { r = $1 }
  FNR == 3 {
    if (!(t in wall) || w < wall[t]) { wall[t] = w; req[t] = r; sent[t] = $1 }
  }
  function line(name, t) {
    printf "%-13s %d MiB at %s per connection  wall %.2f s  requests %d  sent %.3f x size\n", name, mb,
      rate, wall[t], req[t], sent[t] / (mb * 1048576)
  }
  END {
    line("curl:", "curl"); line("aria2c -x5:", "aria2c"); line("brivane ovk:", "ovk")
    printf "ratio ovk/aria2c:  wall %.2f  requests %.2f\n", wall["ovk"] / wall["aria2c"], req["ovk"] / req["aria2c"]
    printf "ratio ovk/curl:    wall %.2f\n", wall["ovk"] / wall["curl"]
  }' "$work"/curl.*.time "$work"/aria2c.*.time "$work"/ovk.*.time
