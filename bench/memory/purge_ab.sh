#!/usr/bin/env bash
# What giving freed pages back at every free would cost: the forward path (POST through
# quorvane to an nginx mock, keyword fallback) with a small and a 256 KiB request body,
# on one binary run twice side by side: "shipped" (each worker gives freed pages back
# once a second) and "immediate" (MIMALLOC_DECOMMIT_DELAY=0: at every free). Both pinned to
# SERVER_CPU (2,3), nginx and wrk to LOAD_CPU (4); rounds alternate; medians of req/s.
#
#   bench/memory/purge_ab.sh [path/to/quorvane]
# Environment: ROUNDS (5), DURATION (5s), CONNECTIONS (16).
set -euo pipefail

binary=${1:-build/release/quorvane}
export SERVER_CPU=${SERVER_CPU:-2,3} LOAD_CPU=${LOAD_CPU:-4}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
closed_loop_settings
require_tools wrk nginx taskset curl python3
require_binary
# shellcheck source=../forward/mocks.sh
source "$here/../forward/mocks.sh"
start_forward_mock
shipped_port=$(free_port)
immediate_port=$(free_port)
start_quorvane "$server_cpu" shipped "$shipped_port" "$(forward_config refusing)"
MIMALLOC_DECOMMIT_DELAY=0 start_quorvane "$server_cpu" immediate "$immediate_port" "$(forward_config refusing)"
for port in "$mock_port" "$shipped_port" "$immediate_port"; do wait_ready "http://127.0.0.1:$port/health"; done

python3 - "$work" <<'PY'
import json, sys
text = "please explain the design of the parser " * (256 * 1024 // 41)
body = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": text}]})
open(sys.argv[1] + "/large.lua", "w").write(
    'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [==[' + body + ']==]\n')
PY

declare -A rates
for round in $(seq "$rounds"); do
  for script in post large; do
    for system in shipped immediate; do
      port=${system}_port
      rate=$(taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"$duration" -s "$work/$script.lua" \
        "http://127.0.0.1:${!port}/v1/chat/completions" | awk '/Requests\/sec/ { print $2 }')
      echo "round $round $script $system: $rate req/s"
      rates[$script/$system]+="$rate "
    done
  done
done
echo
for script in post large; do
  p=$(median_of "${rates[$script/shipped]}")
  d=$(median_of "${rates[$script/immediate]}")
  printf '%-6s shipped %10s req/s  immediate %10s req/s  ratio immediate/shipped %.3f\n' "$script" "$p" "$d" \
    "$(python3 -c "print($d / $p)")"
done
