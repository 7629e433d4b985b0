#!/usr/bin/env bash
# An agent turn against a local model that takes 150 ms per classification: two
# quorvane instances side by side, one with the configuration keys absent (every step
# is classified) and one with llm.reuse-classification-secs set (one classification per
# turn). Rounds alternate between the two; each round sends TURNS turns of STEPS
# requests (same latest user message, growing tool results; see turn_client.py).
# Printed: every turn, then per instance the median wall time of a turn, the median
# classification calls per turn, and the ratio off/on.
#
#   bench/agents-turn/run.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# Environment: ROUNDS (5), TURNS (2), STEPS (10), DELAY_MS (150), SERVER_CPU (0),
# LOAD_CPU (1), PRIORITY (0). Builds nothing; needs taskset, curl and python3.
set -euo pipefail

binary=${1:-build/release/quorvane}
rounds=${ROUNDS:-5}
turns=${TURNS:-2}
steps=${STEPS:-10}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools taskset curl python3
require_binary

mocks_port=$(free_port)
off_port=$(free_port)
on_port=$(free_port)

DELAY_MS=${DELAY_MS:-150} start_pinned "$load_cpu" "$work/mocks.log" python3 "$here/mocks.py" "$mocks_port"
sections() {
  printf '  upstream-url: "http://127.0.0.1:%s/up/v1"\n' "$mocks_port"
  printf 'llm:\n  endpoint: "http://127.0.0.1:%s/llm/v1/chat/completions"\n' "$mocks_port"
  printf '%s\n' "$1"
  printf 'compatibility:\n  mode: openai'
}
start_quorvane "$server_cpu" off "$off_port" "$(sections '  timeout-secs: 30')"
start_quorvane "$server_cpu" on "$on_port" "$(sections '  timeout-secs: 30
  reuse-classification-secs: 600')"

wait_ready "http://127.0.0.1:$mocks_port/calls"
wait_ready "http://127.0.0.1:$off_port/health"
wait_ready "http://127.0.0.1:$on_port/health"

measure() {
  nice -n "$priority" taskset -c "$load_cpu" \
    python3 "$here/turn_client.py" "$1" "$mocks_port" "$turns" "$steps" "$2" | tee -a "$work/$2.jsonl"
}
for round in $(seq "$rounds"); do
  echo "round $round"
  measure "$off_port" off
  measure "$on_port" on
done

python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
result = {}
for name in ("off", "on"):
    runs = [json.loads(line) for line in open(f"{work}/{name}.jsonl")]
    result[name] = (statistics.median(r["wall_ms"] for r in runs),
                    statistics.median(r["calls"] for r in runs), len(runs))
for name, label in (("off", "reuse off (keys absent)"), ("on", "reuse on")):
    wall, calls, count = result[name]
    print(f"{label:24} turns {count:3}  median wall {wall:8.1f} ms  median calls/turn {calls:g}")
print(f"wall time off/on: {result['off'][0] / result['on'][0]:.2f}x")
PY
