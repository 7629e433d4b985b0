#!/usr/bin/env bash
# Side-by-side benchmark of the forward path: POST /v1/chat/completions through
# quorvane to an upstream mock, beside nginx `proxy_pass` to the same mock.
#
#   bench/forward/run.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# The upstream mock and the local-model mock are one nginx on LOAD_CPU answering
# with `return 200`. quorvane runs twice: "refusing" (the local model's port is
# closed: keyword fallback, one upstream call) and "answering" (the local-model
# mock classifies the request as ARCHITECTURE: two calls). quorvane and the nginx
# proxy are pinned to SERVER_CPU, wrk to LOAD_CPU. Rounds alternate between the
# systems; medians and ratios quorvane/nginx are printed:
#   - added latency at c=1: wrk p50 through the proxy minus wrk p50 straight to the mock;
#   - closed-loop throughput with wrk -c16, and the CPU time each system spent per
#     request meanwhile (on a machine that others share, a process's throughput
#     follows its share of the CPU; CPU time per request does not);
#   - GET /health (HTTP/1.1) beside nginx `return 200`.
#
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (16), SERVER_CPU (0), LOAD_CPU (1),
# PRIORITY (0, a nice value for everything the script starts).
# Builds nothing; needs wrk, nginx, taskset, curl and python3 (free ports).
set -euo pipefail

binary=${1:-build/release/quorvane}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
closed_loop_settings
require_tools wrk nginx taskset curl python3
require_binary

# shellcheck source=mocks.sh
source "$here/mocks.sh"
proxy_port=$(free_port)
refusing_port=$(free_port)
answering_port=$(free_port)

start_forward_mock

start_nginx "$server_cpu" proxy "
  upstream mock { server 127.0.0.1:$mock_port; keepalive 64; }
  server {
    listen 127.0.0.1:$proxy_port;
    location = /health { default_type application/json; return 200 '{\"status\":\"healthy\"}'; }
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"
nginx_pid=$last_pid

start_quorvane "$server_cpu" refusing "$refusing_port" "$(forward_config refusing)"
refusing_pid=$last_pid
start_quorvane "$server_cpu" answering "$answering_port" "$(forward_config answering)"
answering_pid=$last_pid

for port in "$mock_port" "$proxy_port" "$refusing_port" "$answering_port"; do
  wait_ready "http://127.0.0.1:$port/health"
done
# Every system must answer the request with the mock's completion before timing starts.
expect_completion "$mock_port" "$proxy_port" "$refusing_port" "$answering_port"

# p50 latency in microseconds of one wrk -c1 run.
p50_us() {
  nice -n "$priority" taskset -c "$load_cpu" wrk -t1 -c1 -d"$duration" --latency -s "$work/post.lua" "$1" |
    awk '$1 == "50%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                       f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1e6 : 0;
                       printf "%.1f\n", v * f }'
}
# "requests/s cpu-us/request" of one closed-loop wrk run against the server process $3.
rps() {
  local script=() before after
  [[ $2 == post ]] && script=(-s "$work/post.lua")
  before=$(cpu_ticks "$3")
  nice -n "$priority" taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"$duration" "${script[@]}" "$1" >"$work/wrk.out"
  after=$(cpu_ticks "$3")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { r = $2 }
    END { printf "%s %.1f\n", r, ticks * 1e6 / hz / n }' "$work/wrk.out"
}

chat=/v1/chat/completions
declare -a l_direct l_refusing l_answering l_nginx t_refusing t_answering t_nginx h_q h_n
declare -a c_refusing c_answering c_nginx ch_q ch_n
for round in $(seq "$rounds"); do
  l_direct+=("$(p50_us "http://127.0.0.1:$mock_port$chat")")
  l_refusing+=("$(p50_us "http://127.0.0.1:$refusing_port$chat")")
  l_answering+=("$(p50_us "http://127.0.0.1:$answering_port$chat")")
  l_nginx+=("$(p50_us "http://127.0.0.1:$proxy_port$chat")")
  read -r r c < <(rps "http://127.0.0.1:$refusing_port$chat" post "$refusing_pid")
  t_refusing+=("$r"); c_refusing+=("$c")
  read -r r c < <(rps "http://127.0.0.1:$answering_port$chat" post "$answering_pid")
  t_answering+=("$r"); c_answering+=("$c")
  read -r r c < <(rps "http://127.0.0.1:$proxy_port$chat" post "$nginx_pid")
  t_nginx+=("$r"); c_nginx+=("$c")
  read -r r c < <(rps "http://127.0.0.1:$refusing_port/health" get "$refusing_pid")
  h_q+=("$r"); ch_q+=("$c")
  read -r r c < <(rps "http://127.0.0.1:$proxy_port/health" get "$nginx_pid")
  h_n+=("$r"); ch_n+=("$c")
  echo "round $round: p50 us direct ${l_direct[-1]} refusing ${l_refusing[-1]} answering ${l_answering[-1]}" \
    "nginx ${l_nginx[-1]} | req/s (cpu us/req) refusing ${t_refusing[-1]} (${c_refusing[-1]})" \
    "answering ${t_answering[-1]} (${c_answering[-1]}) nginx ${t_nginx[-1]} (${c_nginx[-1]})" \
    "| /health quorvane ${h_q[-1]} (${ch_q[-1]}) nginx ${h_n[-1]} (${ch_n[-1]})"
done

med() { printf '%s\n' "$@" | median; }
direct=$(med "${l_direct[@]}")
echo "medians of $rounds rounds (quorvane and nginx on CPU $server_cpu, wrk and mocks on CPU $load_cpu):"
awk -v d="$direct" -v r="$(med "${l_refusing[@]}")" -v a="$(med "${l_answering[@]}")" \
  -v n="$(med "${l_nginx[@]}")" 'BEGIN {
    printf "added latency c=1 p50 (direct %.0f us): refusing %.0f us, answering %.0f us, nginx %.0f us; refusing/nginx %.2f\n",
      d, r - d, a - d, n - d, (r - d) / (n - d) }'
awk -v r="$(med "${t_refusing[@]}")" -v a="$(med "${t_answering[@]}")" -v n="$(med "${t_nginx[@]}")" \
  -v c="$connections" 'BEGIN {
    printf "closed loop wrk -c%d: refusing %.0f req/s (%.2f of nginx), answering %.0f req/s (%.2f), nginx proxy_pass %.0f req/s\n",
      c, r, r / n, a, a / n, n }'
awk -v r="$(med "${c_refusing[@]}")" -v a="$(med "${c_answering[@]}")" -v n="$(med "${c_nginx[@]}")" 'BEGIN {
    printf "cpu per request in that loop: refusing %.1f us (nginx/quorvane %.2f), answering %.1f us (%.2f), nginx %.1f us\n",
      r, n / r, a, n / a, n }'
awk -v q="$(med "${h_q[@]}")" -v n="$(med "${h_n[@]}")" -v c="$connections" 'BEGIN {
    printf "GET /health HTTP/1.1 wrk -c%d: quorvane %.0f req/s, nginx %.0f req/s, ratio %.2f\n", c, q, n, q / n }'
awk -v q="$(med "${ch_q[@]}")" -v n="$(med "${ch_n[@]}")" 'BEGIN {
    printf "cpu per /health request: quorvane %.1f us, nginx %.1f us, nginx/quorvane %.2f\n", q, n, n / q }'
