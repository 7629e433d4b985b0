#!/usr/bin/env bash
# Side-by-side benchmark of routed streams and local answers, with agent-shaped
# requests (bench/agents/agent_bodies.py): a paced SSE server (bench/stream) plays both
# the upstream API and the local model. In one run, rounds alternating:
#   direct      the SSE server called straight (the local model called directly)
#   plain       quorvane in openai mode with the new keys absent: streams pass straight
#               through (strict mode refuses agent requests)
#   routed      quorvane, openai mode, streams routed by the keyword classifier,
#               local answers by the model: a remote-route request (to the upstream)
#   local       the same quorvane: a local-route request (answered by the local model)
# Printed: time to first event (p25/p50/p90) of each, the differences routed - plain
# (the cost of routing a stream) and local - direct (what a local answer through
# quorvane adds), inter-event gaps and coalesced events.
#
#   bench/agents/run.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# Environment: ROUNDS (5), STREAMS (20), EVENTS (16), SERVER_CPU (0), LOAD_CPU (1),
# PRIORITY (0). Builds nothing; needs taskset, curl and python3. 127.0.0.1 only.
set -euo pipefail

binary=${1:-build/release/quorvane}
rounds=${ROUNDS:-5}
streams=${STREAMS:-20}
events=${EVENTS:-16}

here=$(cd "$(dirname "$0")" && pwd)
stream_dir="$here/../stream"
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools taskset curl python3
require_binary

python3 "$here/agent_bodies.py" "$work"
sse_port=$(free_port)
plain_port=$(free_port)
routed_port=$(free_port)

start_pinned "$load_cpu" "$work/sse.log" python3 "$stream_dir/sse_upstream.py" "$sse_port" "$events"
start_quorvane "$server_cpu" plain "$plain_port" "  upstream-url: \"http://127.0.0.1:$sse_port/v1\"
compatibility:
  mode: openai"
start_quorvane "$server_cpu" routed "$routed_port" "  upstream-url: \"http://127.0.0.1:$sse_port/v1\"
llm:
  endpoint: \"http://127.0.0.1:$sse_port/v1/chat/completions\"
routing:
  local-answers: model
  route-streams: true
  stream-classifier: keywords
compatibility:
  mode: openai"

wait_ready "http://127.0.0.1:$plain_port/health"
wait_ready "http://127.0.0.1:$routed_port/health"
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $sse_port), timeout=1)" 2>/dev/null && break
  sleep 0.1
done

measure() {  # port name body
  nice -n "$priority" taskset -c "$load_cpu" python3 "$stream_dir/sse_client.py" "$1" "$streams" "$events" \
    "$work/$3.json" >>"$work/$2.jsonl"
}
for round in $(seq "$rounds"); do
  measure "$sse_port" direct local
  measure "$plain_port" plain remote
  measure "$routed_port" routed remote
  measure "$routed_port" local local
  echo "round $round done"
done

python3 - "$work" "$here/../lib" <<'PY'
import sys
work = sys.argv[1]

sys.path.insert(0, sys.argv[2])
from sse_results import pct, load

runs = {name: load(work, name) for name in ("direct", "plain", "routed", "local")}
for name, (first, gaps, coalesced, events) in runs.items():
    print("%-7s time to first event p25 %.3f p50 %.3f p90 %.3f ms | gaps p50 %.1f max %.1f ms | coalesced %d of %d"
          % (name, pct(first, 25), pct(first, 50), pct(first, 90), pct(gaps, 50), max(gaps), coalesced, events))
for a, b, goal in (("routed", "plain", 0.5), ("local", "direct", 0.3)):
    diffs = [pct(runs[a][0], p) - pct(runs[b][0], p) for p in (25, 50, 90)]
    print("%s - %s: p25 %+.3f p50 %+.3f p90 %+.3f ms (goal at p50: <= %.1f ms); ratio of p50 %.2f"
          % (a, b, *diffs, goal, pct(runs[a][0], 50) / pct(runs[b][0], 50)))
PY
