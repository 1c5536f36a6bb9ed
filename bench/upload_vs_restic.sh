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
. "$here/bench/vs_restic.sh"

find "$source" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
printf '%-8s %-30s %-30s %s\n' round upload_folder "restic backup" ratio
for i in $(seq "$rounds"); do
  rm -rf "$work/vault" "$work/restic"
  ours=$(measure "$bin" "$source" "$work/vault")
  cp "$work/out" "$work/ours.txt"
  restic init --repo "$work/restic" -q >/dev/null
  theirs=$(measure restic backup --repo "$work/restic" -q "$source")
  row "$i" "$ours" "$theirs"
done
echo
echo "last upload_folder run:"
cat "$work/ours.txt"
