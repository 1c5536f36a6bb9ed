#!/usr/bin/env bash
# How sync time and memory grow with the number of files: makes a tree of
# each size with make_tree, runs sync_folders on it, and prints one table:
#
#   bench/sync_scale.sh [SIZE...]        (default: 100000 300000 1000000)
#
# Columns: files; seconds until A has uploaded, until B equals A, for 100
# edits to reach B, until C (joining later) equals A, until A restarted is
# idle again; the peak RSS of A, B and C in MiB; and the first three phases
# again as milliseconds per thousand files. Each tree and its scratch
# folders are removed before the next size; a million files take about 4 GiB
# of disk per copy and the run makes four.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$here/build/bench}
sync_folders=$build/sync_folders
make_tree=$build/make_tree
for bin in "$sync_folders" "$make_tree"; do
  [ -x "$bin" ] || { echo "build it first: make bench" >&2; exit 1; }
done
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 300000 1000000)

work=$(mktemp -d "${TMPDIR:-/tmp}/sync-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT
export FERNHOLD_BENCH_PASSPHRASE=${FERNHOLD_BENCH_PASSPHRASE:-bench passphrase}

# The number after a label in sync_folders' output ("A uploaded   12.3 s").
field() { awk -v label="$2" 'index($0, label) == 1 { sub(label, ""); print $1; exit }' "$1"; }
# The peak RSS in C's line: "... peak RSS 123.4 MiB)".
c_rss() { sed -n 's/^C joins.*peak RSS \([0-9.]*\) MiB.*/\1/p' "$1"; }
per_k() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.1f", s * 1000000 / n }'; }

rows=()
for n in "${sizes[@]}"; do
  echo "== $n files" >&2
  "$make_tree" "$n" "$work/tree" >&2
  out=$work/out-$n
  TMPDIR=$work "$sync_folders" "$work/tree" | tee "$out" >&2
  rm -rf "$work/tree"
  up=$(field "$out" "A uploaded")
  eq=$(field "$out" "B equals A")
  ed=$(field "$out" "100 edits")
  cj=$(field "$out" "C joins")
  ag=$(field "$out" "A idle again")
  rows+=("$(printf '%9s %9s %9s %9s %9s %9s %7s %7s %7s %9s %9s %9s' \
    "$n" "$up" "$eq" "$ed" "$cj" "$ag" \
    "$(field "$out" "A peak RSS")" "$(field "$out" "B peak RSS")" "$(c_rss "$out")" \
    "$(per_k "$up" "$n")" "$(per_k "$eq" "$n")" "$(per_k "$cj" "$n")")")
done

printf '%9s %9s %9s %9s %9s %9s %7s %7s %7s %9s %9s %9s\n' \
  files "A up s" "B=A s" "edits s" "C joins s" "A idle s" "A MiB" "B MiB" "C MiB" \
  "up ms/k" "B=A ms/k" "C ms/k"
for row in "${rows[@]}"; do echo "$row"; done
