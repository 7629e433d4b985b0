#!/usr/bin/env bash
# A/B of two quorvane builds on the forward path, in one run: both pinned to
# SERVER_CPU, the upstream mock (nginx `return 200`) and wrk on LOAD_CPU, rounds
# alternating AB, BA. Prints, per mode (local model refusing, answering) and for
# GET /health, the median CPU time per request of each build and B/A.
#
#   bench/forward/ab.sh path/to/quorvane-A path/to/quorvane-B
#
# A "binary" may be a wrapper script that execs quorvane (the process id stays the
# same), e.g. one that sets LD_PRELOAD.
#
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (16), SERVER_CPU (0), LOAD_CPU (1),
# PRIORITY (0). Builds nothing; needs wrk, nginx, taskset, curl and python3.
set -euo pipefail

[[ $# == 2 ]] || { echo "usage: ${0##*/} quorvane-A quorvane-B" >&2; exit 2; }
binaries=("$1" "$2")

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
closed_loop_settings
require_tools wrk nginx taskset curl python3
for binary in "${binaries[@]}"; do require_binary; done

# shellcheck source=mocks.sh
source "$here/mocks.sh"
start_forward_mock

declare -A port pid
for side in 0 1; do
  binary=${binaries[$side]}
  for mode in refusing answering; do
    port[$side$mode]=$(free_port)
    start_quorvane "$server_cpu" "$side$mode" "${port[$side$mode]}" "$(forward_config "$mode")"
    pid[$side$mode]=$last_pid
  done
done
for p in "$mock_port" "${port[@]}"; do wait_ready "http://127.0.0.1:$p/health"; done
expect_completion "${port[@]}"

# CPU microseconds per request of one closed-loop wrk run at URL $1 against process $2.
cpu_per_request() {
  local script=() before after
  [[ $1 == */chat/completions ]] && script=(-s "$work/post.lua")
  before=$(cpu_ticks "$2")
  nice -n "$priority" taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"$duration" "${script[@]}" "$1" >"$work/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } END { printf "%.1f\n", ticks * 1e6 / hz / n }' "$work/wrk.out"
}

declare -A samples
for round in $(seq "$rounds"); do
  line="round $round:"
  order="0 1"
  ((round % 2 == 0)) && order="1 0"
  for what in refusing answering health; do
    for side in $order; do
      mode=$what path=/v1/chat/completions
      [[ $what == health ]] && mode=refusing path=/health
      value=$(cpu_per_request "http://127.0.0.1:${port[$side$mode]}$path" "${pid[$side$mode]}")
      samples[$side$what]+="$value "
      line+=" $what/$side $value"
    done
  done
  echo "$line"
done

echo "median CPU us per request of $rounds rounds (A: ${binaries[0]}, B: ${binaries[1]}):"
for what in refusing answering health; do
  a=$(median_of "${samples[0$what]}")
  b=$(median_of "${samples[1$what]}")
  awk -v w="$what" -v a="$a" -v b="$b" 'BEGIN { printf "%-9s A %.1f  B %.1f  B/A %.3f\n", w, a, b, b / a }'
done
