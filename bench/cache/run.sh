#!/usr/bin/env bash
# The response cache beside /health, in one run:
#   - a hit at c=1: p50 and p99 of a cached 4 KiB answer minus those of GET /health on
#     the same proxy (the latency a hit adds over the cheapest route);
#   - closed-loop hits against closed-loop /health (wrk -c$CONNECTIONS), and their ratio;
#   - the CPU a miss costs more with cache.responses exact than off: every request of
#     the run is new (stored), against a proxy with the cache off, same upstream mock;
#   - the SQLite file size per 1,000 stored 4 KiB answers (after the miss runs);
#   - an agent session (8 streamed steps and a title side request) against an upstream
#     that takes 800 ms per answer: wall time with the cache cold, then warm.
#
#   bench/cache/run.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# quorvane is pinned to SERVER_CPU, wrk and the mocks to LOAD_CPU; rounds alternate
# between the two sides of each comparison; medians of ROUNDS (3) are printed.
# Environment: ROUNDS (3), DURATION (5s), CONNECTIONS (16), SERVER_CPU (0), LOAD_CPU (1),
# PRIORITY (0). Builds nothing; needs wrk, nginx, taskset, curl, sqlite3 and python3.
set -euo pipefail

binary=${1:-build/release/quorvane}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/common.sh
source "$here/../lib/common.sh"
closed_loop_settings
rounds=${ROUNDS:-3}
require_tools wrk nginx taskset curl python3 sqlite3
require_binary

mock_port=$(free_port)
closed_port=$(free_port)
slow_port=$(free_port)
cached_port=$(free_port)
plain_port=$(free_port)
agent_port=$(free_port)

# A 4 KiB whole answer.
filler=$(printf 'x%.0s' $(seq 3800))
completion='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"'"$filler"'"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":900,"total_tokens":912}}'
body='{"model":"gpt-4o","messages":[{"role":"user","content":"Please refactor the architecture of this module so that the parser and the writer live apart."}]}'

start_nginx "$load_cpu" mock "
  server {
    listen 127.0.0.1:$mock_port;
    location = /v1/chat/completions { default_type application/json; return 200 '$completion'; }
  }"
start_pinned "$load_cpu" "$work/slow.log" python3 "$here/slow_upstream.py" "$slow_port" 0.8

proxy_config() {  # upstream port, cache lines
  printf '  upstream-url: "http://127.0.0.1:%s/v1"\nllm:\n  endpoint: "http://127.0.0.1:%s/v1/chat/completions"\n%s' \
    "$1" "$closed_port" "$2"
}
cache_lines() { printf 'cache:\n  responses: exact\n  cache-dir: "%s"' "$work/$1"; }

start_quorvane "$server_cpu" cached "$cached_port" "$(proxy_config "$mock_port" "$(cache_lines cached-cache)")"
cached_pid=$last_pid
start_quorvane "$server_cpu" plain "$plain_port" "$(proxy_config "$mock_port" "")"
plain_pid=$last_pid
# Agents send the OpenAI shape ("content": null beside tool calls, stream_options).
start_quorvane "$server_cpu" agent "$agent_port" \
  "$(proxy_config "$slow_port" "$(cache_lines agent-cache)
compatibility:
  mode: openai")"
for port in "$mock_port" "$cached_port" "$plain_port" "$agent_port"; do wait_ready "http://127.0.0.1:$port/health"; done
wait_ready "http://127.0.0.1:$slow_port/"

cat >"$work/hit.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
LUA
# Every request new: a miss that is stored.
cat >"$work/miss.lua" <<'LUA'
math.randomseed(os.time() * 1000 + os.clock() * 1e6)
local prefix = tostring(math.random(1, 1e9))
local n = 0
request = function()
  n = n + 1
  local body = '{"model":"gpt-4o","messages":[{"role":"user","content":"Please refactor the architecture of module '
    .. prefix .. '-' .. n .. ' so that the parser and the writer live apart."}]}'
  return wrk.format("POST", "/v1/chat/completions", {["Content-Type"] = "application/json"}, body)
end
LUA

# The stored answer must come back whole before timing starts.
curl -s -o /dev/null -H 'content-type: application/json' -d "$body" "http://127.0.0.1:$cached_port/v1/chat/completions"
sleep 0.2
hit=$(curl -s -D "$work/hit.head" -H 'content-type: application/json' -d "$body" "http://127.0.0.1:$cached_port/v1/chat/completions")
[[ "$hit" == "$completion" ]] && grep -qi '^x-quorvane-cache: hit' "$work/hit.head" ||
  { echo "${0##*/}: no hit: $(cat "$work/hit.head")" >&2; exit 1; }

to_us() {  # wrk latency text (e.g. 85.00us, 1.20ms) -> microseconds
  awk -v v="$1" 'BEGIN { u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                         f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1e6 : 0; printf "%.1f", v * f }'
}
# "p50 p99" in microseconds of one wrk -c1 run.
latency() {
  local script=()
  [[ $1 == hit ]] && script=(-s "$work/hit.lua")
  nice -n "$priority" taskset -c "$load_cpu" wrk -t1 -c1 -d"$duration" --latency "${script[@]}" "$2" >"$work/wrk.out"
  echo "$(to_us "$(awk '$1 == "50%" { print $2 }' "$work/wrk.out")") $(to_us "$(awk '$1 == "99%" { print $2 }' "$work/wrk.out")")"
}
# "requests/s cpu-us/request" of one closed-loop run against process $3.
closed_loop() {
  local script=() before after
  [[ -n $1 ]] && script=(-s "$work/$1.lua")
  before=$(cpu_ticks "$3")
  nice -n "$priority" taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"$duration" "${script[@]}" "$2" >"$work/wrk.out"
  after=$(cpu_ticks "$3")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { r = $2 }
    END { printf "%.0f %.1f\n", r, ticks / hz * 1e6 / n }' "$work/wrk.out"
}

chat_url="http://127.0.0.1:$cached_port/v1/chat/completions"
health_url="http://127.0.0.1:$cached_port/health"
hit50=() hit99=() health50=() health99=() hit_rps=() health_rps=() miss_cpu=() plain_cpu=()
for round in $(seq "$rounds"); do
  read -r a b <<<"$(latency health "$health_url")"; health50+=("$a"); health99+=("$b")
  read -r a b <<<"$(latency hit "$chat_url")"; hit50+=("$a"); hit99+=("$b")
  read -r a _ <<<"$(closed_loop "" "$health_url" "$cached_pid")"; health_rps+=("$a")
  read -r a _ <<<"$(closed_loop hit "$chat_url" "$cached_pid")"; hit_rps+=("$a")
  read -r _ a <<<"$(closed_loop miss "http://127.0.0.1:$plain_port/v1/chat/completions" "$plain_pid")"; plain_cpu+=("$a")
  read -r _ a <<<"$(closed_loop miss "$chat_url" "$cached_pid")"; miss_cpu+=("$a")
  echo "round $round: /health p50/p99 ${health50[-1]}/${health99[-1]} us, hit ${hit50[-1]}/${hit99[-1]} us;" \
       "/health ${health_rps[-1]} req/s, hits ${hit_rps[-1]} req/s;" \
       "miss CPU: off ${plain_cpu[-1]} us, exact ${miss_cpu[-1]} us per request"
done

m() { median_of "$*"; }
echo
# Per round, then the median: a round where the shared machine stalled both sides
# stays one sample instead of setting the medians of both.
added50=() added99=()
for i in "${!hit50[@]}"; do
  added50+=("$(awk -v a="${hit50[$i]}" -v b="${health50[$i]}" 'BEGIN { print a - b }')")
  added99+=("$(awk -v a="${hit99[$i]}" -v b="${health99[$i]}" 'BEGIN { print a - b }')")
done
echo "hit at c=1, added over /health (median of per-round differences): p50 $(m "${added50[@]}") us," \
     "p99 $(m "${added99[@]}") us (medians: hit $(m "${hit50[@]}")/$(m "${hit99[@]}"), /health $(m "${health50[@]}")/$(m "${health99[@]}"))"
echo "closed loop: hits $(m "${hit_rps[@]}") req/s, /health $(m "${health_rps[@]}") req/s, ratio" \
     "$(awk -v a="$(m "${hit_rps[@]}")" -v b="$(m "${health_rps[@]}")" 'BEGIN { printf "%.2f", a / b }')"
echo "miss CPU per request: off $(m "${plain_cpu[@]}") us, exact $(m "${miss_cpu[@]}") us, added" \
     "$(awk -v a="$(m "${miss_cpu[@]}")" -v b="$(m "${plain_cpu[@]}")" 'BEGIN { printf "%.1f", a - b }') us"

sleep 1  # the last insertions land
db="$work/cached-cache/responses.sqlite3"
entries=$(sqlite3 "file:$db?mode=ro" 'SELECT count(*) FROM entries')
bytes=$(cat "$db" "$db-wal" 2>/dev/null | wc -c)
echo "SQLite file: $entries entries in $bytes bytes (with its WAL): $(awk -v b="$bytes" -v n="$entries" 'BEGIN { printf "%.2f", b / n * 1000 / 1048576 }') MiB per 1,000 4 KiB answers"

# --- an agent session against an upstream that takes 800 ms -----------------------------
step() {  # n: an agent step with n tool results under the same user message
  local messages='{"role":"system","content":"You are a coding agent."},{"role":"user","content":"Fix the failing parser test"}' i
  for ((i = 1; i <= $1; i++)); do
    messages+=',{"role":"assistant","content":null,"tool_calls":[{"id":"call_'$i'","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"f'$i'.cpp\"}"}}]},{"role":"tool","tool_call_id":"call_'$i'","content":"contents of f'$i'.cpp"}'
  done
  printf '{"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"messages":[%s],"tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},{"type":"function","function":{"name":"list_dir"}}]}' "$messages"
}
session() {
  local start end n
  start=$(date +%s%N)
  for n in 0 1 2 3 4 5 6 7; do
    curl -sf -o /dev/null -H 'content-type: application/json' -d "$(step "$n")" "http://127.0.0.1:$agent_port/v1/chat/completions"
  done
  curl -sf -o /dev/null -H 'content-type: application/json' \
    -d '{"model":"gpt-4o-mini","messages":[{"role":"system","content":"Write a short title."},{"role":"user","content":"Fix the failing parser test"}]}' \
    "http://127.0.0.1:$agent_port/v1/chat/completions"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
cold=$(session)
sleep 0.2
warm=$(session)
echo "agent session (9 requests, upstream 800 ms each): cold $cold ms, warm $warm ms," \
     "upstream calls $(curl -s "http://127.0.0.1:$slow_port/")"
