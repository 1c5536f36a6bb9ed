#!/usr/bin/env bash
# Uploads one folder tree with upload_folder and backs it up with restic, in
# alternating rounds into fresh local repositories, and prints the wall time
# and peak memory of each run. Both read the tree from a warm page cache.
#
#   bench/upload_vs_restic.sh [SOURCE] [ROUNDS]
#
# SOURCE defaults to the Linux source tree under /work/bench-data.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source=${1:-/work/bench-data/linux-source-6.1}
rounds=${2:-3}
bin=${UPLOAD_FOLDER:-$here/build/bench/upload_folder}
[ -x "$bin" ] || { echo "build it first: make bench" >&2; exit 1; }
command -v restic >/dev/null || { echo "restic is missing: apt-get install -y restic" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/upload-vs-restic.XXXXXX")
trap 'rm -rf "$work"' EXIT
export FERNHOLD_BENCH_PASSPHRASE=${FERNHOLD_BENCH_PASSPHRASE:-bench passphrase}
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-bench passphrase}

# Prints "seconds peak-MiB" of one command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  awk '{ printf "%6.2f s %7.1f MiB", $1, $2 / 1024 }' "$work/time"
}

find "$source" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
printf '%-8s %-30s %-30s %s\n' round upload_folder "restic backup" ratio
for i in $(seq "$rounds"); do
  rm -rf "$work/vault" "$work/restic"
  ours=$(measure "$bin" "$source" "$work/vault")
  cp "$work/out" "$work/ours.txt"
  restic init --repo "$work/restic" -q >/dev/null
  theirs=$(measure restic backup --repo "$work/restic" -q "$source")
  ratio=$(awk -v a="${ours%% s*}" -v b="${theirs%% s*}" 'BEGIN { printf "%.2f", a / b }')
  printf '%-8s %-30s %-30s %s\n' "$i" "$ours" "$theirs" "$ratio"
done
echo
echo "last upload_folder run:"
cat "$work/ours.txt"
