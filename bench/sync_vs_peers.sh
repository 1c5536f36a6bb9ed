#!/usr/bin/env bash
# Syncs one folder tree with sync_folders and with other tools, in one run,
# and prints a table of their times and peak memory with `cp -a` as the floor:
#
#   bench/sync_vs_peers.sh SOURCE
#
# - cp -a: a plain copy of the tree.
# - restic: backup into a fresh local repository, then restore into an empty
#   folder (the first full sync); another backup of the unchanged tree.
# - Unison (batch mode): the tree to an empty folder; a second run on the
#   unchanged pair.
# - Syncthing: two instances on 127.0.0.1 with homes of their own, their
#   devices and the shared folder configured (no relays, discovery or NAT,
#   the file-system watcher on) before the clock starts; the time until the
#   second folder equals the first, then for 100 edited files.
# Tools that are missing are installed with apt-get (this runs as root);
# one that cannot be installed is skipped. Everything temporary lies under
# one scratch folder, removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 SOURCE" >&2; exit 2; }
source=$(cd "$1" && pwd -P)
bin=${SYNC_FOLDERS:-$here/build/bench/sync_folders}
[ -x "$bin" ] || { echo "build it first: make bench" >&2; exit 1; }
[ -x /usr/bin/time ] || apt-get install -y time >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/sync-vs-peers.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-bench passphrase}
export FERNHOLD_BENCH_PASSPHRASE=${FERNHOLD_BENCH_PASSPHRASE:-bench passphrase}

# Installs a Debian package for a missing command; false when that fails.
have() {
  command -v "$1" >/dev/null && return 0
  echo "$1 is missing: installing the Debian package $2 (running as root)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$2" >/dev/null 2>&1 || true
  command -v "$1" >/dev/null || { echo "$1 could not be installed: skipped" >&2; return 1; }
}

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# Runs a command under /usr/bin/time; prints "seconds peak-KiB". The disk
# is settled first, so that no tool waits for the writes of the one before.
timed() {
  sync
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }
  cat "$work/time"
}
# Paths and sizes of the files under a folder, sorted.
listing() { (cd "$1" && find . -type f -printf '%P\t%s\n' 2>/dev/null | LC_ALL=C sort); }
# Whether two folders hold the same files with the same contents.
same() { [ "$(listing "$1")" = "$(listing "$2")" ] && diff -rq --no-dereference "$1" "$2" >/dev/null 2>&1; }
# Waits until `same A B` holds; prints the moment it first did.
wait_same() {
  local t
  while :; do
    t=$(now)
    if same "$1" "$2"; then echo "$t"; return; fi
    sleep 1
  done
}

declare -A first again edits rss
tools=()

echo "warming the page cache" >&2
find "$source" -type f -print0 | xargs -0 cat >/dev/null

# ---- cp -a ----
read -r s m < <(timed cp -a "$source" "$work/cp")
tools+=("cp -a"); first["cp -a"]=$s; rss["cp -a"]=$((m / 1024))
rm -rf "$work/cp"

# ---- Fernhold ----
echo "sync_folders" >&2
"$bin" "$source" | tee "$work/ours" >&2
tools+=(fernhold)
first[fernhold]=$(awk '/^B equals A/ { print $4 }' "$work/ours")
edits[fernhold]=$(awk '/^100 edits/ { print $3 }' "$work/ours")
again[fernhold]=$(awk '/^A idle again/ { print $4 }' "$work/ours")
rss[fernhold]=$(awk '/^[AB] peak RSS/ { v = $4 > v ? $4 : v } END { printf "%d", v }' "$work/ours")

# ---- restic ----
if have restic restic; then
  echo "restic" >&2
  restic init --repo "$work/restic" -q >/dev/null
  read -r b mb < <(timed restic backup --repo "$work/restic" -q "$source")
  read -r r mr < <(timed restic restore latest --repo "$work/restic" -q --target "$work/restored")
  read -r u mu < <(timed restic backup --repo "$work/restic" -q "$source")
  tools+=(restic)
  first[restic]=$(awk -v a="$b" -v b="$r" 'BEGIN { printf "%.2f", a + b }')
  again[restic]=$u
  rss[restic]=$(( (mb > mr ? (mb > mu ? mb : mu) : (mr > mu ? mr : mu)) / 1024 ))
  echo "restic backup $b s, restore $r s, unchanged backup $u s" >&2
  rm -rf "$work/restic" "$work/restored"
fi

# ---- Unison ----
if have unison unison; then
  echo "unison" >&2
  export UNISON=$work/unison-home
  mkdir -p "$UNISON" "$work/unison"
  args=("$source" "$work/unison" -batch -auto -ui text -silent -times -perms 0 -confirmbigdel=false)
  read -r s m < <(timed unison "${args[@]}")
  read -r u mu < <(timed unison "${args[@]}")
  same "$source" "$work/unison" || echo "unison: the copy differs from the source" >&2
  tools+=(unison); first[unison]=$s; again[unison]=$u
  rss[unison]=$(( (m > mu ? m : mu) / 1024 ))
  rm -rf "$work/unison" "$UNISON"
  unset UNISON
fi

# ---- Syncthing ----
# Edits the same 100 files, spread over the tree, in a folder.
edit100() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort |
    awk -v n="$(find . -type f | wc -l)" \
      'BEGIN { s = int(n / 100); if (s < 1) s = 1 } (NR - 1) % s == 0 && c < 100 { print; c++ }' |
    while IFS= read -r f; do printf '/* edited */\n' >>"$f"; done)
}

if have syncthing syncthing; then
  echo "syncthing" >&2
  cp -a "$source" "$work/st-a"
  mkdir -p "$work/st-b"
  key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  declare -A id gui listen
  gui[a]=127.0.0.1:28384; gui[b]=127.0.0.1:28385
  listen[a]=tcp://127.0.0.1:22101; listen[b]=tcp://127.0.0.1:22102
  for n in a b; do
    syncthing generate --home="$work/st-home-$n" --no-default-folder --skip-port-probing >/dev/null 2>&1
    id[$n]=$(syncthing serve --home="$work/st-home-$n" --device-id)
  done
  for n in a b; do
    other=$([ $n = a ] && echo b || echo a)
    python3 - "$work/st-home-$n/config.xml" "$n" "${id[a]}" "${id[b]}" "${listen[a]}" \
      "${listen[b]}" "${gui[$n]}" "$key" "$work/st-$n" <<'EOF'
import sys
import xml.etree.ElementTree as ET
path, me, id_a, id_b, listen_a, listen_b, gui, key, folder = sys.argv[1:]
tree = ET.parse(path)
root = tree.getroot()
for d in root.findall("device"):
    root.remove(d)
for f in root.findall("folder"):
    root.remove(f)
opts = root.find("options")
def opt(name, value):
    for e in opts.findall(name):
        opts.remove(e)
    ET.SubElement(opts, name).text = value
opt("listenAddress", listen_a if me == "a" else listen_b)
for name, value in [("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                    ("relaysEnabled", "false"), ("natEnabled", "false"), ("urAccepted", "-1"),
                    ("autoUpgradeIntervalH", "0"), ("crashReportingEnabled", "false"),
                    ("startBrowser", "false")]:
    opt(name, value)
g = root.find("gui")
g.set("tls", "false")
g.find("address").text = gui
k = g.find("apikey")
if k is None:
    k = ET.SubElement(g, "apikey")
k.text = key
folder_el = ET.Element("folder", id="bench", label="bench", path=folder, type="sendreceive",
                       rescanIntervalS="3600", fsWatcherEnabled="true", fsWatcherDelayS="10")
for dev in (id_a, id_b):
    ET.SubElement(folder_el, "device", id=dev)
ET.SubElement(folder_el, "paused").text = "true"
root.insert(0, folder_el)
for dev, name, addr in [(id_a, "a", listen_a), (id_b, "b", listen_b)]:
    d = ET.Element("device", id=dev, name=name, compression="metadata", introducer="false")
    ET.SubElement(d, "address").text = addr
    ET.SubElement(d, "autoAcceptFolders").text = "false"
    root.insert(1, d)
tree.write(path)
EOF
  done
  api() { curl -sf -H "X-API-Key: $key" "$@"; }
  for n in a b; do
    STNOUPGRADE=1 syncthing serve --home="$work/st-home-$n" --no-browser --no-restart \
      --logfile="$work/st-$n.log" >/dev/null 2>&1 &
    pids+=($!); eval "pid_$n=$!"
  done
  for n in a b; do
    until api "http://${gui[$n]}/rest/system/ping" >/dev/null 2>&1; do sleep 0.2; done
  done
  # The two are connected before the clock starts.
  until api "http://${gui[a]}/rest/system/connections" | grep -q '"connected": *true'; do sleep 0.5; done
  sync
  t0=$(now)
  for n in a b; do
    api -X PATCH -d '{"paused": false}' "http://${gui[$n]}/rest/config/folders/bench" >/dev/null
  done
  t1=$(wait_same "$work/st-a" "$work/st-b")
  st_first=$(secs "$t0" "$t1")
  echo "syncthing: first sync $st_first s" >&2
  t0=$(now)
  edit100 "$work/st-a"
  t1=$(wait_same "$work/st-a" "$work/st-b")
  st_edits=$(secs "$t0" "$t1")
  m=0
  for pid in "$pid_a" "$pid_b"; do
    hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
    [ "$hwm" -gt "$m" ] && m=$hwm
  done
  tools+=(syncthing); first[syncthing]=$st_first; edits[syncthing]=$st_edits
  rss[syncthing]=$((m / 1024))
  kill "$pid_a" "$pid_b"; wait "$pid_a" "$pid_b" 2>/dev/null || true
  pids=()
fi

echo
echo "tree: $source ($(find "$source" -type f | wc -l) files, $(du -sh "$source" | cut -f1))"
printf '%-10s %16s %8s %10s %18s %14s\n' tool "first sync (s)" "x cp -a" "edits (s)" "unchanged again (s)" "peak RSS (MiB)"
for t in "${tools[@]}"; do
  ratio=$(awk -v a="${first[$t]}" -v b="${first["cp -a"]}" 'BEGIN { printf "%.1f", a / b }')
  printf '%-10s %16s %8s %10s %18s %14s\n' "$t" "${first[$t]}" "$ratio" "${edits[$t]:--}" \
    "${again[$t]:--}" "${rss[$t]}"
done
echo "fernhold's peak RSS is per engine process; syncthing's the larger instance's."
