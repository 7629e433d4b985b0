# Helpers shared by the side-by-side benchmark scripts (sourced, not run).
# Everything listens on 127.0.0.1 only; started processes are stopped on exit.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "${0##*/}: $tool is missing" >&2; exit 1; }
  done
}

# Fails unless $binary (the quorvane to measure) is an executable.
require_binary() {
  [[ -x "$binary" ]] || { echo "${0##*/}: no executable at $binary (pass its path)" >&2; exit 1; }
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until a server answers on the URL (any status).
wait_ready() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$@" && return 0
    sleep 0.1
  done
  echo "${0##*/}: server at ${*: -1} did not come up" >&2
  exit 1
}

# Rounds and wrk settings of the closed-loop scripts: ROUNDS (5), DURATION (5s),
# CONNECTIONS (16).
closed_loop_settings() {
  rounds=${ROUNDS:-5}
  duration=${DURATION:-5s}
  connections=${CONNECTIONS:-16}
}

# The CPUs: the systems compared share SERVER_CPU, load generators and mocks use LOAD_CPU.
server_cpu=${SERVER_CPU:-0}
load_cpu=${LOAD_CPU:-1}
# Scheduling priority (nice value) of everything started here. On a machine busy with
# other work a negative value (as root) keeps the comparison about the two systems
# rather than about who got the CPU.
priority=${PRIORITY:-0}

# Starts a process in the background on one CPU ("any": wherever the scheduler puts
# it) and remembers it for cleanup; its process id is left in last_pid.
start_pinned() {
  local cpu=$1 log=$2
  shift 2
  local pin=(taskset -c "$cpu")
  [[ $cpu == any ]] && pin=()
  nice -n "$priority" "${pin[@]}" "$@" >"$log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}

# Starts $binary on a CPU (as start_pinned) with the configuration $work/<name>.yaml:
# bind 127.0.0.1:<port>, then the YAML lines given (more server keys, indented, and
# further sections), then warn-level logging. Its log is $work/<name>.log; its process
# id is left in last_pid.
start_quorvane() {
  local cpu=$1 name=$2 port=$3 more=${4:-}
  {
    printf 'server:\n  bind: "127.0.0.1:%s"\n' "$port"
    [[ -z $more ]] || printf '%s\n' "$more"
    printf 'logging:\n  level: "warn"\n'
  } >"$work/$name.yaml"
  start_pinned "$cpu" "$work/$name.log" "$binary" --config "$work/$name.yaml"
}

# CPU time (user + system, clock ticks) used so far by the processes and their children.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(ps -o pid= --ppid "$*" 2>/dev/null); do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Starts nginx with the given http block body on a CPU (as start_pinned) with the given
# number of workers (default one).
start_nginx() {
  local cpu=$1 name=$2 body=$3 workers=${4:-1}
  mkdir -p "$work/$name"
  cat >"$work/$name/nginx.conf" <<CONF
worker_processes $workers;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
$body
}
CONF
  start_pinned "$cpu" "$work/$name/stdout.log" \
    nginx -p "$work/$name" -e "$work/$name/error.log" -c "$work/$name/nginx.conf" -g 'daemon off;'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Median of a space-separated list of samples.
median_of() {
  local -a values
  read -r -a values <<<"$1"
  printf '%s\n' "${values[@]}" | median
}
