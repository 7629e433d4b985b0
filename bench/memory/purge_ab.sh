#!/usr/bin/env bash
# The forward path (POST through quorvane to an nginx mock, keyword fallback) with a small,
# a 256 KiB and a 768 KiB request body, two quorvane processes side by side: by default
# one binary run twice, "shipped" and "immediate" (MIMALLOC_DECOMMIT_DELAY=0: the
# allocator gives freed pages back at every free); with a second binary, "shipped" is the
# first and "other" the second. Both pinned to SERVER_CPU (2,3), nginx and wrk to
# LOAD_CPU (4); rounds alternate; medians of req/s.
#
#   bench/memory/purge_ab.sh [path/to/quorvane] [path/to/other-quorvane]
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (16).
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
if [[ -n $other ]]; then
  b=other
  binary=$other start_quorvane "$server_cpu" other "$b_port" "$(forward_config refusing)"
else
  b=immediate
  MIMALLOC_DECOMMIT_DELAY=0 start_quorvane "$server_cpu" immediate "$b_port" "$(forward_config refusing)"
fi
for port in "$mock_port" "$shipped_port" "$b_port"; do wait_ready "http://127.0.0.1:$port/health"; done

python3 - "$work" <<'PY'
import json, sys
for name, size in (("large", 256 * 1024), ("larger", 768 * 1024)):
    text = "please explain the design of the parser " * (size // 41)
    body = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": text}]})
    open(sys.argv[1] + "/" + name + ".lua", "w").write(
        'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [==[' + body + ']==]\n')
PY

declare -A rates
for round in $(seq "$rounds"); do
  for script in post large larger; do
    for system in shipped $b; do
      port=shipped_port
      [[ $system == shipped ]] || port=b_port
      rate=$(taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"$duration" -s "$work/$script.lua" \
        "http://127.0.0.1:${!port}/v1/chat/completions" | awk '/Requests\/sec/ { print $2 }')
      echo "round $round $script $system: $rate req/s"
      rates[$script/$system]+="$rate "
    done
  done
done
echo
for script in post large larger; do
  p=$(median_of "${rates[$script/shipped]}")
  d=$(median_of "${rates[$script/$b]}")
  printf '%-6s shipped %10s req/s  %s %10s req/s  ratio %s/shipped %.3f\n' "$script" "$p" "$b" "$d" "$b" \
    "$(python3 -c "print($d / $p)")"
done
