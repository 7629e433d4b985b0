#!/usr/bin/env bash
# A/B of two quorvane builds on the forward path, in one run: both pinned to
# SERVER_CPU, the upstream mock (nginx `return 200`) and wrk on LOAD_CPU, rounds
# alternating A, B. Prints, per mode (local model refusing, answering) and for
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
rounds=${ROUNDS:-5}
duration=${DURATION:-5s}
connections=${CONNECTIONS:-16}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
require_tools wrk nginx taskset curl python3
for binary in "${binaries[@]}"; do require_binary; done

mock_port=$(free_port)
closed_port=$(free_port)
completion='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"Here is a plan for the module."},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}}'
classification='{"id":"local","object":"chat.completion","created":1700000000,"model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"{\\\"intent\\\":\\\"ARCHITECTURE\\\",\\\"confidence\\\":0.95,\\\"reasoning\\\":\\\"design\\\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":300,"completion_tokens":20,"total_tokens":320}}'
start_nginx "$load_cpu" mock "
  server {
    listen 127.0.0.1:$mock_port;
    location = /v1/chat/completions { default_type application/json; return 200 '$completion'; }
    location = /local/v1/chat/completions { default_type application/json; return 200 '$classification'; }
  }"

upstream_and_llm() {
  printf '  upstream-url: "http://127.0.0.1:%s/v1"\nllm:\n  endpoint: "%s"' "$mock_port" "$1"
}
declare -A port pid
for side in 0 1; do
  binary=${binaries[$side]}
  for mode in refusing answering; do
    endpoint="http://127.0.0.1:$closed_port/v1/chat/completions"
    [[ $mode == answering ]] && endpoint="http://127.0.0.1:$mock_port/local/v1/chat/completions"
    port[$side$mode]=$(free_port)
    start_quorvane "$server_cpu" "$side$mode" "${port[$side$mode]}" "$(upstream_and_llm "$endpoint")"
    pid[$side$mode]=$last_pid
  done
done
for key in "${!port[@]}"; do wait_ready "http://127.0.0.1:${port[$key]}/health"; done

body='{"model":"gpt-4o","messages":[{"role":"user","content":"Please refactor the architecture of this module so that the parser and the writer live apart."}]}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
LUA
for key in "${!port[@]}"; do
  answer=$(curl -s -H 'content-type: application/json' -d "$body" "http://127.0.0.1:${port[$key]}/v1/chat/completions")
  [[ "$answer" == "$completion" ]] || { echo "ab.sh: $key answered: $answer" >&2; exit 1; }
done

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
  a=$(printf '%s\n' ${samples[0$what]} | median)
  b=$(printf '%s\n' ${samples[1$what]} | median)
  awk -v w="$what" -v a="$a" -v b="$b" 'BEGIN { printf "%-9s A %.1f  B %.1f  B/A %.3f\n", w, a, b, b / a }'
done
