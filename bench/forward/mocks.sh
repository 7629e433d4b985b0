# The forward-path benchmarks' mocks and request (sourced after bench/lib/common.sh).
#
# start_forward_mock starts one nginx on LOAD_CPU as the upstream API mock (a fixed
# completion on /v1/chat/completions) and as the local-model mock (a classification
# as ARCHITECTURE on /local/v1/chat/completions), on $mock_port; a closed $closed_port
# stands for a local model that refuses. It also writes $work/post.lua, the wrk script
# that POSTs $body.

mock_port=$(free_port)
closed_port=$(free_port)
completion='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"Here is a plan for the module."},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}}'
# nginx reads \" as " inside a quoted string: \\\" gives the escaped quote JSON needs.
classification='{"id":"local","object":"chat.completion","created":1700000000,"model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"{\\\"intent\\\":\\\"ARCHITECTURE\\\",\\\"confidence\\\":0.95,\\\"reasoning\\\":\\\"design\\\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":300,"completion_tokens":20,"total_tokens":320}}'
body='{"model":"gpt-4o","messages":[{"role":"user","content":"Please refactor the architecture of this module so that the parser and the writer live apart."}]}'

start_forward_mock() {
  start_nginx "$load_cpu" mock "
  server {
    listen 127.0.0.1:$mock_port;
    location = /v1/chat/completions { default_type application/json; return 200 '$completion'; }
    location = /local/v1/chat/completions { default_type application/json; return 200 '$classification'; }
  }"
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
LUA
}

# The configuration lines of a quorvane forwarding to the mock: "refusing" (the local
# model's port is closed) or "answering" (the local-model mock).
forward_config() {
  local endpoint="http://127.0.0.1:$closed_port/v1/chat/completions"
  [[ $1 == answering ]] && endpoint="http://127.0.0.1:$mock_port/local/v1/chat/completions"
  printf '  upstream-url: "http://127.0.0.1:%s/v1"\nllm:\n  endpoint: "%s"' "$mock_port" "$endpoint"
}

# Fails unless the server on each port answers the request with the mock's completion.
expect_completion() {
  local port answer
  for port in "$@"; do
    answer=$(curl -s -H 'content-type: application/json' -d "$body" "http://127.0.0.1:$port/v1/chat/completions")
    [[ "$answer" == "$completion" ]] || { echo "${0##*/}: port $port answered: $answer" >&2; exit 1; }
  done
}
