#!/usr/bin/env bash
# Side-by-side benchmark of the HTTP service: quorvane's /health against nginx
# answering the same body with `return 200`, on the same machine in the same run.
# HTTP/1.1 with wrk, HTTP/2 (cleartext, prior knowledge) with h2load; the rounds
# alternate between the two servers; medians and the ratio quorvane/nginx are printed.
#
#   bench/http/run.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# Environment: ROUNDS (3), WRK_ARGS ("-t2 -c50 -d10s"), H2LOAD_ARGS ("-n 100000 -c 50 -m 10"),
# PRIORITY (0, a nice value for both servers).
# Builds nothing; needs wrk, h2load (nghttp2-client), nginx and python3 (free ports).
# Everything listens on 127.0.0.1 only and stops when the script ends.
set -euo pipefail

binary=${1:-build/release/quorvane}
rounds=${ROUNDS:-3}
wrk_args=${WRK_ARGS:-"-t2 -c50 -d10s"}
h2load_args=${H2LOAD_ARGS:-"-n 100000 -c 50 -m 10"}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools wrk h2load nginx python3 curl
require_binary

q_port=$(free_port)
n1_port=$(free_port)
n2_port=$(free_port)

# Neither server is pinned; nginx runs a worker per CPU.
start_quorvane any quorvane "$q_port"
# keepalive_requests (common.sh): the default of 1000 requests per connection would make
# h2load count failures and wrk reconnect; quorvane sets no such limit.
start_nginx any nginx "
  server {
    listen 127.0.0.1:$n1_port;
    listen 127.0.0.1:$n2_port http2;
    location = /health {
      default_type application/json;
      return 200 '{\"status\":\"healthy\"}';
    }
  }" "$(nproc)"

wait_ready "http://127.0.0.1:$q_port/health"
wait_ready "http://127.0.0.1:$n1_port/health"
wait_ready --http2-prior-knowledge "http://127.0.0.1:$n2_port/health"

# Requests per second of one wrk run.
wrk_rps() {
  # shellcheck disable=SC2086
  wrk $wrk_args "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

# Requests per second of one h2load run; fails when a request did not succeed.
h2load_rps() {
  local out
  # shellcheck disable=SC2086
  out=$(h2load $h2load_args "$1")
  if ! grep -q ' 0 failed, 0 errored' <<<"$out"; then
    echo "run.sh: h2load reported failures against $1:" >&2
    grep -E '^requests:' <<<"$out" >&2
  fi
  awk '/^finished in/ { print $4 }' <<<"$out"
}

declare -a q1 n1 q2 n2
for round in $(seq "$rounds"); do
  q1+=("$(wrk_rps "http://127.0.0.1:$q_port/health")")
  n1+=("$(wrk_rps "http://127.0.0.1:$n1_port/health")")
  q2+=("$(h2load_rps "http://127.0.0.1:$q_port/health")")
  n2+=("$(h2load_rps "http://127.0.0.1:$n2_port/health")")
  echo "round $round: HTTP/1.1 quorvane ${q1[-1]} nginx ${n1[-1]} | HTTP/2 quorvane ${q2[-1]} nginx ${n2[-1]} (req/s)"
done

report() {
  local name=$1 q n
  q=$(printf '%s\n' "${@:2:$rounds}" | median)
  n=$(printf '%s\n' "${@:$((rounds + 2)):$rounds}" | median)
  awk -v name="$name" -v q="$q" -v n="$n" \
    'BEGIN { printf "%-28s quorvane %10.0f  nginx %10.0f  ratio %.2f\n", name, q, n, q / n }'
}
echo "medians of $rounds rounds (req/s):"
report "HTTP/1.1 (wrk $wrk_args)" "${q1[@]}" "${n1[@]}"
report "HTTP/2 (h2load $h2load_args)" "${q2[@]}" "${n2[@]}"
