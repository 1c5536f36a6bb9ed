#!/usr/bin/env bash
# The report of what syncs in a folder (quick, then measured) against
# `rg --files`, which also walks a tree honouring ignore files, on the same
# tree in one run, alternating rounds after one warm-up of each.
#
#   bench/scan_vs_rg.sh [SOURCE] [ROUNDS]
#
# SOURCE defaults to the Linux source tree under /work/bench-data.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source=${1:-/work/bench-data/linux-source-6.1}
rounds=${2:-3}
scan=${SCAN_FOLDER:-$here/build/bench/scan_folder}
[ -x "$scan" ] || { echo "build it first: make bench" >&2; exit 1; }
command -v rg >/dev/null || { echo "ripgrep is missing: apt-get install -y ripgrep" >&2; exit 1; }

rg_seconds() {
  local start end
  start=$(date +%s.%N)
  rg --files --no-messages "$source" | wc -l >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

"$scan" "$source" 1 >/dev/null
rg_seconds >/dev/null
printf '%-6s %12s %12s %12s %10s %10s\n' round quick measured "rg --files" quick/rg measured/rg
for i in $(seq "$rounds"); do
  read -r quick measured < <("$scan" "$source" 1 | awk 'NR > 1 { printf "%s ", $3 } END { print "" }')
  theirs=$(rg_seconds)
  awk -v i="$i" -v q="$quick" -v m="$measured" -v r="$theirs" \
    'BEGIN { printf "%-6s %12.3f %12.3f %12.3f %10.2f %10.2f\n", i, q, m, r, q / r, m / r }'
done
