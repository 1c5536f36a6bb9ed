# Shared by the scripts that race a benchmark program against restic on one
# folder tree. Sourced after `here`, `source` and `rounds` are set; makes the
# scratch folder `$work`, removed on exit.

command -v restic >/dev/null || { echo "restic is missing: apt-get install -y restic" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install -y time" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vs-restic.XXXXXX")
trap 'rm -rf "$work"' EXIT
export FERNHOLD_BENCH_PASSPHRASE=${FERNHOLD_BENCH_PASSPHRASE:-bench passphrase}
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-bench passphrase}

# Prints "seconds peak-MiB" of one command; its output is left in $work/out.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  awk '{ printf "%6.2f s %7.1f MiB", $1, $2 / 1024 }' "$work/time"
}

# Prints one table row: round, our measure, restic's, and their ratio.
row() {
  local ratio
  ratio=$(awk -v a="${2%% s*}" -v b="${3%% s*}" 'BEGIN { printf "%.2f", a / b }')
  printf '%-8s %-30s %-30s %s\n' "$1" "$2" "$3" "$ratio"
}
