#!/usr/bin/env bash
# What the HTTP/1.1 stack itself costs: GET /health through quorvane, through the
# floor server (http1_floor_server.cpp: the same event loop, coroutines and Beast
# parser, doing nothing but read a head and write a fixed answer) and through nginx
# `return 200`, all three pinned to SERVER_CPU, wrk -c16 on LOAD_CPU, rounds
# alternating the order. Prints median requests/s and CPU time per request of each,
# and their ratios to nginx.
#
#   bench/floor/run.sh [path/to/quorvane] [path/to/http1_floor_server]
#       (defaults: build/release/quorvane, build/bench/bench/floor/http1_floor_server,
#        which the `bench` preset builds)
#
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (16), SERVER_CPU (0), LOAD_CPU (1),
# PRIORITY (0). Needs wrk, nginx, taskset, curl and python3 (free ports).
set -euo pipefail

binary=${1:-build/release/quorvane}
floor=${2:-build/bench/bench/floor/http1_floor_server}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
closed_loop_settings
require_tools wrk nginx taskset curl python3
require_binary
[[ -x $floor ]] || { echo "${0##*/}: no executable at $floor (cmake --preset bench && cmake --build --preset bench)" >&2; exit 1; }

declare -A port pid
port[quorvane]=$(free_port)
port[floor]=$(free_port)
port[nginx]=$(free_port)
start_quorvane "$server_cpu" quorvane "${port[quorvane]}"
pid[quorvane]=$last_pid
start_pinned "$server_cpu" "$work/floor.log" "$floor" "${port[floor]}"
pid[floor]=$last_pid
start_nginx "$server_cpu" nginx "
  server {
    listen 127.0.0.1:${port[nginx]};
    location = /health { default_type application/json; return 200 '{\"status\":\"healthy\"}'; }
  }"
pid[nginx]=$last_pid
systems=(quorvane floor nginx)
for system in "${systems[@]}"; do wait_ready "http://127.0.0.1:${port[$system]}/health"; done

# "requests/s cpu-us/request" of one closed-loop wrk run against URL $1 served by process $2.
run_one() {
  local before after
  before=$(cpu_ticks "$2")
  nice -n "$priority" taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"$duration" "$1" >"$work/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { r = $2 }
    END { printf "%s %.2f\n", r, ticks * 1e6 / hz / n }' "$work/wrk.out"
}

declare -A rate cpu
for round in $(seq "$rounds"); do
  line="round $round:"
  order=("${systems[@]}")
  ((round % 2 == 0)) && order=(nginx floor quorvane)
  for system in "${order[@]}"; do
    read -r r c < <(run_one "http://127.0.0.1:${port[$system]}/health" "${pid[$system]}")
    rate[$system]+="$r "
    cpu[$system]+="$c "
    line+=" $system $r req/s ($c us)"
  done
  echo "$line"
done

echo "medians of $rounds rounds, GET /health wrk -c$connections (servers on CPU $server_cpu, wrk on CPU $load_cpu):"
n_rate=$(median_of "${rate[nginx]}")
n_cpu=$(median_of "${cpu[nginx]}")
for system in "${systems[@]}"; do
  r=$(median_of "${rate[$system]}")
  c=$(median_of "${cpu[$system]}")
  awk -v s="$system" -v r="$r" -v c="$c" -v nr="$n_rate" -v nc="$n_cpu" 'BEGIN {
    printf "%-8s %8.0f req/s (%.2f of nginx)  %6.2f us CPU per request (nginx/this %.2f)\n", s, r, r / nr, c, nc / c }'
done
