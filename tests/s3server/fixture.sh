#!/usr/bin/env bash
# Starts and stops the S3-compatible server that the S3 tests talk to.
#   fixture.sh start STATE_DIR   installs the pinned server when missing, starts
#                                it in the background and waits until it answers;
#                                its port is then in STATE_DIR/port
#   fixture.sh stop STATE_DIR    ends it and removes STATE_DIR
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cmd="${1:-}"
state="${2:-}"
if [ -z "$state" ]; then
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
fi

stop_server() {
  if [ -f "$state/pid" ]; then
    pid="$(cat "$state/pid")"
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$state"
}

case "$cmd" in
  start)
    if [ ! -d "$here/node_modules/@20minutes/s3rver" ]; then
      (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
    fi
    stop_server
    mkdir -p "$state/data"
    # Detached from this shell's output, so the test runner does not wait on it.
    # The server makes its listing continuation tokens with DES, which OpenSSL 3
    # keeps in its legacy provider.
    setsid node --openssl-legacy-provider "$here/server.js" "$state" </dev/null >"$state/server.log" 2>&1 &
    echo $! >"$state/pid"
    for _ in $(seq 1 300); do
      if [ -s "$state/port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$(cat "$state/port")") 2>/dev/null; then
        echo "S3 test server on 127.0.0.1:$(cat "$state/port")"
        exit 0
      fi
      if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then
        cat "$state/server.log" >&2
        echo "the S3 test server did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
    cat "$state/server.log" >&2
    echo "the S3 test server did not answer within 30 s" >&2
    stop_server
    exit 1
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
