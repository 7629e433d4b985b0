#!/usr/bin/env bash
# Memory per idle keep-alive connection: quorvane beside nginx in the same run.
# For each count (1,000 and 10,000) and each server, bench/idle/hold.py opens that
# many connections to 127.0.0.1, sends one GET /health on each, reads the answer and
# holds the connections idle; the server's resident set (VmRSS, nginx: master plus its
# one worker) is read before and while they are held. Prints KiB per connection.
#
#   bench/idle/run.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# Environment: COUNTS ("1000 10000"), SETTLE (seconds to wait before reading RSS, 2).
# Builds nothing; needs nginx, python3 and curl. Listens on 127.0.0.1 only and stops
# everything it started when it ends.
set -euo pipefail

binary=${1:-build/release/quorvane}
counts=${COUNTS:-"1000 10000"}
settle=${SETTLE:-2}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools nginx python3 curl
require_binary

# Every server and the holder need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
largest=$(tr ' ' '\n' <<<"$counts" | sort -n | tail -1)
if (( $(ulimit -n) < largest + 64 )); then
  echo "run.sh: descriptor limit $(ulimit -n) is below $largest connections" >&2
  exit 1
fi

# Resident set in KiB of the given processes together.
rss_kib() {
  local total=0 pid value
  for pid in "$@"; do
    value=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    total=$((total + value))
  done
  echo "$total"
}

q_port=$(free_port)
n_port=$(free_port)

start_quorvane any quorvane "$q_port"
q_pid=$last_pid

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $(ulimit -n);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections $((largest + 1024)); }
http {
  access_log off;
  server {
    listen 127.0.0.1:$n_port;
    location = /health {
      default_type application/json;
      return 200 '{"status":"healthy"}';
    }
  }
}
CONF
# Not start_nginx: this one needs a worker_connections above the largest count.
start_pinned any "$work/nginx/stdout.log" \
  nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -g 'daemon off;'
n_pid=$last_pid

wait_ready "http://127.0.0.1:$q_port/health"
wait_ready "http://127.0.0.1:$n_port/health"
n_workers=$(pgrep -P "$n_pid" | tr '\n' ' ')

# Holds COUNT connections to PORT and prints "before after" RSS of the PIDs.
measure() {
  local port=$1 count=$2 before after
  shift 2
  sleep "$settle"
  before=$(rss_kib "$@")
  coproc HOLD { python3 "$here/hold.py" "$port" "$count"; }
  local line=""
  read -r line <&"${HOLD[0]}" || true
  if [[ $line != "held $count" ]]; then
    echo "run.sh: holder failed on port $port ($line)" >&2
    exit 1
  fi
  sleep "$settle"
  after=$(rss_kib "$@")
  echo >&"${HOLD[1]}"
  wait "$HOLD_PID" || true
  echo "$before $after"
}

printf '%-10s %-8s %12s %12s %14s\n' server conns "RSS before" "RSS held" "KiB per conn"
for count in $counts; do
  # shellcheck disable=SC2086
  for server in quorvane nginx; do
    if [[ $server == quorvane ]]; then
      read -r before after < <(measure "$q_port" "$count" "$q_pid")
    else
      read -r before after < <(measure "$n_port" "$count" "$n_pid" $n_workers)
    fi
    awk -v s="$server" -v c="$count" -v b="$before" -v a="$after" \
      'BEGIN { printf "%-10s %-8d %9d KiB %9d KiB %14.2f\n", s, c, b, a, (a - b) / c }'
  done
done
