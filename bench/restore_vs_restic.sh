#!/usr/bin/env bash
# Uploads one folder tree with upload_folder and backs it up with restic, then
# restores each into an empty folder, in alternating rounds, and prints the
# wall time and peak memory of each restore.
#
#   bench/restore_vs_restic.sh [SOURCE] [ROUNDS]
#
# SOURCE defaults to the Linux source tree under /work/bench-data.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source=${1:-/work/bench-data/linux-source-6.1}
rounds=${2:-3}
upload=${UPLOAD_FOLDER:-$here/build/bench/upload_folder}
restore=${RESTORE_ALL:-$here/build/bench/restore_all}
[ -x "$upload" ] && [ -x "$restore" ] || { echo "build it first: make bench" >&2; exit 1; }
command -v restic >/dev/null || { echo "restic is missing: apt-get install -y restic" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/restore-vs-restic.XXXXXX")
trap 'rm -rf "$work"' EXIT
export FERNHOLD_BENCH_PASSPHRASE=${FERNHOLD_BENCH_PASSPHRASE:-bench passphrase}
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-bench passphrase}

# Prints "seconds peak-MiB" of one command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  awk '{ printf "%6.2f s %7.1f MiB", $1, $2 / 1024 }' "$work/time"
}

"$upload" "$source" "$work/vault" >/dev/null
restic init --repo "$work/restic" -q >/dev/null
restic backup --repo "$work/restic" -q "$source" >/dev/null

printf '%-8s %-30s %-30s %s\n' round restore_all "restic restore" ratio
for i in $(seq "$rounds"); do
  rm -rf "$work/ours" "$work/theirs"
  sync
  ours=$(measure "$restore" "$work/vault" "$work/ours")
  cp "$work/out" "$work/ours.txt"
  rm -rf "$work/ours"
  sync
  theirs=$(measure restic restore --repo "$work/restic" -q latest --target "$work/theirs")
  rm -rf "$work/theirs"
  ratio=$(awk -v a="${ours%% s*}" -v b="${theirs%% s*}" 'BEGIN { printf "%.2f", a / b }')
  printf '%-8s %-30s %-30s %s\n' "$i" "$ours" "$theirs" "$ratio"
done
echo
echo "last restore_all run:"
cat "$work/ours.txt"
