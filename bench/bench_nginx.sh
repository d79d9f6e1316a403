# Sourced by the download benchmarks: one nginx on 127.0.0.1 serving one file
# of random bytes from a folder of its own, stopped and removed on exit.
# bench_nginx_start NAME SIZE_MB [SERVER_DIRECTIVES] sets work, port and url;
# NAME prefixes the messages and the folder.

nginx_pid=""
work=""
bench_nginx_cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  [ -z "$work" ] || rm -rf "$work"
}

bench_nginx_start() {
  local name=$1 size_mb=$2 directives=${3:-}
  local nginx_bin
  nginx_bin=$(command -v nginx)
  work=$(mktemp -d "/tmp/brivane_${name}_XXXXXX")
  trap bench_nginx_cleanup EXIT INT TERM
  # nginx's workers may run as another user: they must read the served folder.
  chmod 755 "$work"
  mkdir -m 755 "$work/www"
  mkdir -m 700 "$work/tmp"
  head -c $((size_mb * 1048576)) /dev/urandom >"$work/www/big.bin"
  chmod 644 "$work/www/big.bin"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # The access log is written at once (no buffer) so that each run's requests
  # can be counted as soon as it ends.
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; $directives }
}
CONF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' >/dev/null 2>&1 &
  nginx_pid=$!
  local up=0
  for _ in $(seq 300); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then up=1; break; fi
    sleep 0.01
  done
  [ $up = 1 ] || { echo "$name: nginx did not answer" >&2; cat "$work/error.log" >&2 || true; exit 1; }
  url="http://127.0.0.1:$port/big.bin"
}
