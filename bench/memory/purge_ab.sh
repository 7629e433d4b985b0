#!/usr/bin/env bash
# The forward path (POST through quorvane to an nginx mock, keyword fallback) with a small
# request body and bodies of SIZES KiB (256 and 768), two quorvane processes side by
# side: by default one binary run twice, "shipped" and "immediate"
# (MIMALLOC_DECOMMIT_DELAY=0: the allocator gives freed pages back at every free); with
# a second binary, "shipped" is the first and "other" the second. Both pinned to
# SERVER_CPU (2,3), nginx and wrk to LOAD_CPU (4); rounds alternate; medians of req/s
# and of quorvane's CPU time per request.
#
#   bench/memory/purge_ab.sh [path/to/quorvane] [path/to/other-quorvane]
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (16), SIZES ("256 768"; under 1000:
# the mock takes bodies up to 1 MiB).
set -euo pipefail

binary=${1:-build/release/quorvane}
other=${2:-}
export SERVER_CPU=${SERVER_CPU:-2,3} LOAD_CPU=${LOAD_CPU:-4}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
closed_loop_settings
require_tools wrk nginx taskset curl python3
require_binary
[[ -z $other || -x $other ]] || { echo "${0##*/}: no executable at $other" >&2; exit 1; }
# shellcheck source=../forward/mocks.sh
source "$here/../forward/mocks.sh"
start_forward_mock
shipped_port=$(free_port)
b_port=$(free_port)
start_quorvane "$server_cpu" shipped "$shipped_port" "$(forward_config refusing)"
shipped_pid=$last_pid
if [[ -n $other ]]; then
  b=other
  binary=$other start_quorvane "$server_cpu" other "$b_port" "$(forward_config refusing)"
else
  b=immediate
  MIMALLOC_DECOMMIT_DELAY=0 start_quorvane "$server_cpu" immediate "$b_port" "$(forward_config refusing)"
fi
b_pid=$last_pid
for port in "$mock_port" "$shipped_port" "$b_port"; do wait_ready "http://127.0.0.1:$port/health"; done

read -r -a sizes <<<"${SIZES:-256 768}"
python3 - "$work" "${sizes[@]}" <<'PY'
import json, sys
for kib in sys.argv[2:]:
    text = "please explain the design of the parser " * (int(kib) * 1024 // 41)
    body = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": text}]})
    open(sys.argv[1] + "/body-" + kib + "k.lua", "w").write(
        'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [==[' + body + ']==]\n')
PY
scripts=(post)
for kib in "${sizes[@]}"; do scripts+=("body-${kib}k"); done

hz=$(getconf CLK_TCK)
declare -A rates cpu
for round in $(seq "$rounds"); do
  for script in "${scripts[@]}"; do
    order=(shipped "$b")
    ((round % 2)) || order=("$b" shipped)
    for system in "${order[@]}"; do
      side=shipped
      [[ $system == shipped ]] || side=b
      port=${side}_port pid=${side}_pid
      before=$(cpu_ticks "${!pid}")
      out=$(taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"$duration" -s "$work/$script.lua" \
        "http://127.0.0.1:${!port}/v1/chat/completions")
      after=$(cpu_ticks "${!pid}")
      rate=$(awk '/Requests\/sec/ { print $2 }' <<<"$out")
      count=$(awk '/requests in/ { print $1 }' <<<"$out")
      # Clock ticks to microseconds per request.
      per=$(python3 -c "print(round(($after - $before) * 1e6 / $hz / max($count, 1)))")
      echo "round $round $script $system: $rate req/s, $per us CPU per request"
      rates[$script/$system]+="$rate "
      cpu[$script/$system]+="$per "
    done
  done
done
echo
for script in "${scripts[@]}"; do
  p=$(median_of "${rates[$script/shipped]}")
  d=$(median_of "${rates[$script/$b]}")
  pc=$(median_of "${cpu[$script/shipped]}")
  dc=$(median_of "${cpu[$script/$b]}")
  printf '%-11s shipped %10s req/s %7s us/req  %s %10s req/s %7s us/req  %s/shipped: rate %.3f, CPU %.3f\n' \
    "$script" "$p" "$pc" "$b" "$d" "$dc" "$b" "$(python3 -c "print($d / $p)")" "$(python3 -c "print($dc / max($pc, 1))")"
done
