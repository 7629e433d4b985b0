#!/usr/bin/env bash
# CPU per request with the metrics on (B) against off (A), one binary, one run: the
# forward path's A/B (bench/forward/ab.sh: pinned, rounds alternating) with B started
# through a wrapper that adds `metrics: true` to the server section of its
# configuration and execs the same binary (the process id stays the same).
#
#   bench/metrics/ab.sh [path/to/quorvane]     (default: build/release/quorvane)
#
# Environment: as bench/forward/ab.sh (ROUNDS, DURATION, CONNECTIONS, SERVER_CPU, LOAD_CPU, PRIORITY).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../../build/release/quorvane}")
[[ -x "$binary" ]] || { echo "${0##*/}: no executable at $binary" >&2; exit 1; }

wrapper_dir=$(mktemp -d)
trap 'rm -rf "$wrapper_dir"' EXIT
cat >"$wrapper_dir/quorvane-metrics" <<WRAP
#!/usr/bin/env bash
# quorvane --config FILE, with metrics: true added under server:.
set -euo pipefail
config=\$2
sed '1a\\  metrics: true' "\$config" >"\$config.metrics.yaml"
exec "$binary" --config "\$config.metrics.yaml"
WRAP
chmod +x "$wrapper_dir/quorvane-metrics"
"$here/../forward/ab.sh" "$binary" "$wrapper_dir/quorvane-metrics"
