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
. "$here/bench/vs_restic.sh"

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
  row "$i" "$ours" "$theirs"
done
echo
echo "last restore_all run:"
cat "$work/ours.txt"
