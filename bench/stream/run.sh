#!/usr/bin/env bash
# Side-by-side benchmark of streamed answers: a paced SSE upstream (64 events, one
# every 20 ms) reached straight, through quorvane and through nginx with
# `proxy_buffering off`. quorvane and nginx are pinned to SERVER_CPU, the upstream
# and the measuring client to LOAD_CPU. Rounds alternate between the three; each
# runs STREAMS streams one after another. Printed: the time to the first event that
# each proxy adds (p25/p50/p90 over all streams minus the same percentiles straight
# to the upstream), inter-event gaps (p50/p90/max) and how many events arrived
# together in one read (coalesced).
#
#   bench/stream/run.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# Environment: ROUNDS (3), STREAMS (10), SERVER_CPU (0), LOAD_CPU (1), PRIORITY (0).
# Builds nothing; needs nginx, taskset, curl and python3.
set -euo pipefail

binary=${1:-build/release/quorvane}
rounds=${ROUNDS:-3}
streams=${STREAMS:-10}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools nginx taskset curl python3
require_binary

sse_port=$(free_port)
proxy_port=$(free_port)
q_port=$(free_port)

start_pinned "$load_cpu" "$work/sse.log" python3 "$here/sse_upstream.py" "$sse_port"
start_nginx "$server_cpu" proxy "
  upstream sse { server 127.0.0.1:$sse_port; keepalive 16; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://sse;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
start_quorvane "$server_cpu" quorvane "$q_port" "  upstream-url: \"http://127.0.0.1:$sse_port/v1\""

wait_ready "http://127.0.0.1:$q_port/health"
wait_ready "http://127.0.0.1:$proxy_port/"
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $sse_port), timeout=1)" 2>/dev/null && break
  sleep 0.1
done

measure() {
  nice -n "$priority" taskset -c "$load_cpu" python3 "$here/sse_client.py" "$1" "$streams" >>"$work/$2.jsonl"
}
for round in $(seq "$rounds"); do
  measure "$sse_port" direct
  measure "$q_port" quorvane
  measure "$proxy_port" nginx
  echo "round $round done"
done

python3 - "$work" "$here/../lib" <<'PY'
import sys
work = sys.argv[1]

sys.path.insert(0, sys.argv[2])
from sse_results import pct, load

direct = load(work, "direct")
print("time to first event straight to the upstream (ms): p25 %.2f p50 %.2f p90 %.2f" %
      tuple(pct(direct[0], p) for p in (25, 50, 90)))
for name in ("quorvane", "nginx"):
    first, gaps, coalesced, events = load(work, name)
    added = [pct(first, p) - pct(direct[0], p) for p in (25, 50, 90)]
    print("%-8s added time to first event p25 %.2f p50 %.2f p90 %.2f ms | gaps p50 %.1f p90 %.1f max %.1f ms"
          " | coalesced %d of %d" % (name, *added, pct(gaps, 50), pct(gaps, 90), max(gaps), coalesced, events))
PY
