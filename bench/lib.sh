# Shell helpers of the benchmark scripts: source it after setting `src` (the
# source tree), then call bench_tmp for the scratch directory `tmp` and the
# array `pids`; every process started through these helpers is recorded in
# `pids` and stopped by PID on every way out of the script.

me="bench/${0##*/}"

die() {
  echo "$me: $*" >&2
  exit 1
}

# Fails unless every named tool is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
  done
}

need_nginx() {
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] ||
    die "nginx is missing (scripts/setup installs nginx-light)"
}

# Builds the files $2... (paths under the build directory $1, each named
# after its target) when one is missing; warns when $1 is not a Release build.
build_if_missing() {
  local build=$1 file missing=() targets=()
  shift
  for file in "$@"; do
    [ -x "$build/$file" ] || missing+=("$file")
    targets+=("${file##*/}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target "${targets[@]}" -j2
  fi
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" 2>/dev/null ||
    echo "$me: warning: $build is not a Release build, figures will be low" >&2
}

# Creates the scratch directory `tmp` and the PID list `pids`, both removed
# or stopped when the script exits.
bench_tmp() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/vardek-bench-${me#bench/}.XXXXXX")
  pids=()
  trap 'stop_all; rm -rf "$tmp"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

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
  die "no free port found"
}

# Waits until the URL answers 200, or fails if the process died or 10 s passed.
await() {
  local pid=$1 url=$2 name=$3
  for _ in $(seq 200); do
    if curl -fs -o /dev/null "$url"; then return; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$me: $name exited; its log:" >&2
      cat "$tmp/$name.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  die "$name did not answer $url"
}

# A migrated data directory $tmp/data and an empty $tmp/config for the
# binaries in $1; with $2, also the unrestricted user $2 (password
# bench-password).
make_datadir() {
  local build=$1 user=${2:-}
  mkdir -p "$tmp/data" "$tmp/config"
  "$build/bin/vardek-db" migrate --datadir "$tmp/data"
  if [ -n "$user" ]; then
    printf 'bench-password\n' | "$build/bin/vardek-db" user-add --datadir "$tmp/data" --unrestricted "$user" >/dev/null
  fi
}

# Starts $1/bin/vardek-web on a free port over $tmp/data, with any further
# arguments, and waits until it answers; sets `web_port` and `web` (its base
# URL) and `web_pid`, and records its PID. WEB_NAME (default vardek-web)
# names its log.
start_web() {
  local build=$1 name=${WEB_NAME:-vardek-web}
  shift
  web_port=$(free_port)
  "$build/bin/vardek-web" --host 127.0.0.1 --port "$web_port" \
    --datadir "$tmp/data" --configdir "$tmp/config" "$@" >"$tmp/$name.log" 2>&1 &
  pids+=($!)
  web_pid=$!
  web="http://127.0.0.1:$web_port"
  await "${pids[-1]}" "$web/robots.txt" "$name"
}

# Resident memory of process $1 in KiB.
rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# Lowers the peak resident memory that the kernel keeps for process $1
# (VmHWM) to its resident memory now.
reset_peak_rss() {
  echo 5 >"/proc/$1/clear_refs" || die "cannot reset the peak RSS of process $1"
}

# Peak resident memory of process $1 in KiB, since its start or the last
# reset_peak_rss.
peak_rss_kib() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}

# Stops the recorded process $1 and takes it off `pids`.
stop_pid() {
  local pid=$1 kept=() p
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  pids=("${kept[@]}")
}

# The text of `vardek-web --help` of the build directory $1.
web_help() {
  "$1/bin/vardek-web" --help
}

# Whether vardek-web of the build directory $1 has the option $2.
web_has_option() {
  grep -Eq -- "^ *(-[a-z],)?$2( |\$)" <<<"$(web_help "$1")"
}

# The default that `vardek-web --help` of the build directory $1 shows for
# the option $2 (VALUE in "--option TYPE=VALUE"), or nothing.
web_option_default() {
  sed -En "s/^ *(-[a-z],)?$2 [A-Z_:]+=([^ ]+).*/\2/p" <<<"$(web_help "$1")" | head -n 1
}

# Fills the file $1 with $2 MiB of pseudo-random bytes (AES-CTR of zeros
# under a fixed key: the same bytes every run, far faster than /dev/urandom).
fill_file() {
  local file=$1 mib=$2
  { openssl enc -aes-128-ctr -K 76617264656b2d62656e63682d6b6579 -iv 00000000000000000000000000000000 </dev/zero 2>/dev/null || true; } |
    head -c "${mib}M" >"$file"
  [ "$(stat -c %s "$file")" -eq $((mib << 20)) ] || die "could not write $mib MiB to $file"
}

# Seconds since the epoch, to the nanosecond.
now() {
  date +%s.%N
}

# The seconds from the time $1 to the time $2 (both from `now`).
elapsed() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'
}

# The p99 latency line of the wrk output file $1 (run with --latency), in
# milliseconds.
p99_ms() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
        f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.3f", v * f }' "$1"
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
# "types { ... }" in $3 and, when given, the default_type $4; records its PID.
start_nginx() {
  local port=$1 root=$2 types=$3 default=${4:+default_type \"$4\";}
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
  $default
  keepalive_requests 100000;
  gzip_static on;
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
    echo "$me: $name answered errors:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
