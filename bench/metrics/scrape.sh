#!/usr/bin/env bash
# How long a scrape of /metrics takes once the process has served many requests:
# REQUESTS (1,000,000) requests over both protocols and the forward path (h2load,
# pinned beside the server), then SCRAPES (200) sequential GET /metrics on one
# connection; prints h2load's per-request time of the scrapes (min, max, mean) and
# the size of one answer. Beside it, the same for GET /health on the same process:
# the cost of the transport alone.
#
#   bench/metrics/scrape.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# Environment: REQUESTS, SCRAPES, SERVER_CPU (0), LOAD_CPU (1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../../build/release/quorvane}")
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools h2load nginx taskset curl python3
require_binary
requests=${REQUESTS:-1000000}
scrapes=${SCRAPES:-200}

# shellcheck source=../forward/mocks.sh
source "$here/../forward/mocks.sh"
start_forward_mock
port=$(free_port)
start_quorvane "$server_cpu" metrics "$port" "  metrics: true
$(forward_config answering)"
server_pid=$last_pid
wait_ready "http://127.0.0.1:$mock_port/health"
wait_ready "http://127.0.0.1:$port/health"

url=http://127.0.0.1:$port
printf '%s' "$body" >"$work/body.json"
quarter=$((requests / 4))
taskset -c "$load_cpu" h2load -n "$quarter" -c 16 --h1 "$url/health" >/dev/null
taskset -c "$load_cpu" h2load -n "$quarter" -c 16 "$url/health" >/dev/null
taskset -c "$load_cpu" h2load -n "$quarter" -c 16 --h1 -d "$work/body.json" -H 'content-type: application/json' \
  "$url/v1/chat/completions" >/dev/null
taskset -c "$load_cpu" h2load -n "$quarter" -c 16 -d "$work/body.json" -H 'content-type: application/json' \
  "$url/v1/chat/completions" >/dev/null
served=$(curl -s "$url/metrics" | awk '/^quorvane_http_requests_total/ { n += $2 } END { print n }')
echo "requests served before the scrapes: $served"
echo "one scrape: $(curl -s "$url/metrics" | wc -c) bytes, $(curl -s "$url/metrics" | grep -vc '^#') samples"
for path in /metrics /health; do
  line=$(taskset -c "$load_cpu" h2load -n "$scrapes" -c 1 --h1 "$url$path" | awk '/time for request:/ { print $4, $5, $6 }')
  echo "$path: time for request min max mean: $line"
done
echo "server CPU: $(awk '{ printf "%.1f s", ($14 + $15) / '"$(getconf CLK_TCK)"' }' "/proc/$server_pid/stat")"
