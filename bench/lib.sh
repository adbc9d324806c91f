# Shell helpers of the benchmark scripts: source it after setting `tmp` (a
# scratch directory) and `pids` (an array); every process started through
# these helpers is recorded in `pids` so that the caller's trap can stop it.

# A port on which nothing answers now; the server start confirms it.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free port found" >&2
  exit 1
}

# Waits until the URL answers 200, or fails if the process died or 10 s passed.
await() {
  local pid=$1 url=$2 name=$3
  for _ in $(seq 200); do
    if curl -fs -o /dev/null "$url"; then return; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited; its log:" >&2
      cat "$tmp/$name.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "$name did not answer $url" >&2
  exit 1
}

# Stops the recorded processes; for the caller's EXIT trap.
stop_all() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}

# Starts nginx on $1 serving the directory $2 with the media types of
# "types { ... }" in $3; records its PID.
start_nginx() {
  local port=$1 root=$2 types=$3
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  types { $types }
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" >"$tmp/nginx.log" 2>&1 &
  pids+=($!)
}

# The requests/s that wrk reports for a URL; $2 names the run, further
# arguments go to wrk. Fails on non-2xx answers.
measure() {
  local url=$1 name=$2 out
  shift 2
  out=$(wrk -t"${threads:-2}" -c"${connections:-50}" -d"${duration:-10s}" "$@" "$url")
  echo "$out" >"$tmp/wrk-$name.txt"
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$name answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
