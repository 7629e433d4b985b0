#!/usr/bin/env bash
# Memory of quorvane under body floods and hostile framing, side by side with a baseline
# binary (for instance one built from an older commit):
#
#   bench/memory/run.sh [path/to/quorvane] [path/to/baseline-quorvane]
#
# Cases, each on a freshly started proxy (so the peak, VmHWM, is the case's own):
#   flood-h1   64 concurrent 2 MiB chat requests over 64 HTTP/1.1 connections
#   flood-h2   128 concurrent 2 MiB chat requests as streams of one h2c connection
#   chunk-ext  one chunk extension of EXT_MIB (256) MiB, sent as fast as it is taken
#   trailer    one trailer line of EXT_MIB MiB
# For each: RSS idle (after ten small requests), the peak, the peak above idle per request
# in flight (floods), and RSS 30 s after the case plus 200 small requests.
# The upstream and the local model are one mock (mock.py) answering after UPSTREAM_DELAY
# (2 s: every request of a flood is in flight at once) and LOCAL_DELAY (0.5 s). quorvane is pinned to SERVER_CPU (2,3: two workers), the
# mock and the load to LOAD_CPU (4). Rounds alternate between the binaries; medians.
# Environment: ROUNDS (3), CASES (all four), EXT_MIB (256), SETTLE (30 s), UPSTREAM_DELAY,
# LOCAL_DELAY, SERVER_CPU, LOAD_CPU, PRIORITY.
# Builds nothing; needs h2load, taskset, curl and python3. 127.0.0.1 only.
set -euo pipefail

binary=${1:-build/release/quorvane}
baseline=${2:-}
export SERVER_CPU=${SERVER_CPU:-2,3} LOAD_CPU=${LOAD_CPU:-4}
rounds=${ROUNDS:-3}
ext_mib=${EXT_MIB:-256}
settle=${SETTLE:-30}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools h2load taskset curl python3
require_binary
[[ -z $baseline || -x $baseline ]] || { echo "${0##*/}: no executable at $baseline" >&2; exit 1; }

mock_port=$(free_port)
start_pinned "$load_cpu" "$work/mock.log" python3 "$here/mock.py" "$mock_port" "${UPSTREAM_DELAY:-2}" "${LOCAL_DELAY:-0.5}"
wait_ready "http://127.0.0.1:$mock_port/health"

# A chat request just under the 2 MiB body limit; a small one.
python3 - "$work" <<'PY'
import json, sys
text = "please explain the design of the parser " * ((2 * 1024 * 1024 - 4096) // 41)
open(sys.argv[1] + "/flood.json", "w").write(json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": text}]}))
open(sys.argv[1] + "/small.json", "w").write('{"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]}')
PY

kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# Sends a request whose framing never ends (a chunk line or a trailer of EXT_MIB MiB)
# until the proxy closes or everything is sent.
hostile_send() {
  python3 - "$1" "$2" "$ext_mib" <<'PY'
import socket, sys
port, kind, mib = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
head = b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
head += b"2;x=" if kind == "chunk-ext" else b"2\r\n{}\r\n0\r\nx-t: "
s = socket.create_connection(("127.0.0.1", port))
piece, sent = b"x" * 65536, 0
try:
    s.sendall(head)
    while sent < mib << 20:
        s.sendall(piece)
        sent += len(piece)
except OSError:
    pass
s.close()
PY
}

small_requests() {
  timeout 120 taskset -c "$load_cpu" h2load --h1 -n "$2" -c $(($2 < 50 ? $2 : 50)) -d "$work/small.json" -H 'content-type: application/json' \
    "http://127.0.0.1:$1/v1/chat/completions" >/dev/null
}

# One case on a fresh proxy: prints "idle peak after" in KiB.
run_case() {
  local system=$1 case=$2 port
  port=$(free_port)
  binary=$system start_quorvane "$server_cpu" "$case" "$port" \
    "  upstream-url: \"http://127.0.0.1:$mock_port/v1\"
llm:
  endpoint: \"http://127.0.0.1:$mock_port/local/v1/chat/completions\""
  local pid=$last_pid
  wait_ready "http://127.0.0.1:$port/health"
  small_requests "$port" 10
  local idle
  idle=$(kib "$pid" VmRSS)
  case $case in
    flood-h1) timeout 120 taskset -c "$load_cpu" h2load --h1 -n 64 -c 64 -d "$work/flood.json" -H 'content-type: application/json' \
                "http://127.0.0.1:$port/v1/chat/completions" >"$work/h2load.out" ;;
    flood-h2) timeout 120 taskset -c "$load_cpu" h2load -n 128 -c 1 -m 128 -d "$work/flood.json" -H 'content-type: application/json' \
                "http://127.0.0.1:$port/v1/chat/completions" >"$work/h2load.out" ;;
    *) hostile_send "$port" "$case" ;;
  esac
  local peak
  peak=$(kib "$pid" VmHWM)
  small_requests "$port" 200
  sleep "$settle"
  echo "$idle $peak $(kib "$pid" VmRSS)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

systems=("$binary")
[[ -n $baseline ]] && systems+=("$baseline")
read -r -a cases <<<"${CASES:-flood-h1 flood-h2 chunk-ext trailer}"
declare -A idle peak after
for round in $(seq "$rounds"); do
  for case in "${cases[@]}"; do
    for system in "${systems[@]}"; do
      read -r i p a < <(run_case "$system" "$case")
      echo "round $round $case $system: idle $i KiB, peak $p KiB, after $a KiB"
      idle[$system/$case]+="$i "
      peak[$system/$case]+="$p "
      after[$system/$case]+="$a "
    done
  done
done

echo
printf '%-10s %-40s %10s %10s %14s %10s\n' case binary idle_KiB peak_KiB per_request_KiB after_KiB
for case in "${cases[@]}"; do
  for system in "${systems[@]}"; do
    i=$(median_of "${idle[$system/$case]}")
    p=$(median_of "${peak[$system/$case]}")
    a=$(median_of "${after[$system/$case]}")
    n=1
    [[ $case == flood-h1 ]] && n=64
    [[ $case == flood-h2 ]] && n=128
    printf '%-10s %-40s %10s %10s %14s %10s\n' "$case" "$system" "$i" "$p" $(((p - i) / n)) "$a"
  done
done
