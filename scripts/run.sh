#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs routerd on an example
# configuration, beside the demo Modbus TCP server that the gateway examples poll.
#
#   scripts/run.sh              examples/            (Modbus master, virtual devices)
#   scripts/run.sh freeclient   examples/freeclient/ (a Lua bus script, virtual devices)
#   scripts/run.sh routing      examples/routing/    (BACnet/IP, TCP datalink, no demo server)
#
# Ctrl-C, SIGINT or SIGTERM stops the daemon and the demo server, in the
# foreground and in the background (&, nohup, CI).
set -euo pipefail

# A background job of a non-interactive shell starts with SIGINT ignored, and
# bash cannot trap a signal that was ignored when it started: start again with
# SIGINT and SIGTERM at their defaults, so that the traps below take hold
# (SIGHUP stays as it came: nohup keeps it ignored).
if [ -z "${ROUTERD_RUN_SIGNALS-}" ]; then
  export ROUTERD_RUN_SIGNALS=1
  exec env --default-signal=INT,TERM "$0" "$@"
fi

cd "$(dirname "$0")/.."
example=examples
demo_port=1502
case "${1-}" in
  "") ;;
  freeclient) example=examples/freeclient ;;
  routing) example=examples/routing demo_port= ;;
  *) echo "usage: scripts/run.sh [freeclient|routing]" >&2; exit 2 ;;
esac

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DROUTERD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/bin/routerd ]; then
  echo "routerd is not built yet; the build above is all there is to run."
  exit 0
fi
routerd=$PWD/build/release/bin/routerd
demo_server=$PWD/examples/modbus_demo_server.py
cd "$example"

demo= daemon=
stop() {
  # SIGTERM: the children of a script run with SIGINT ignored.
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null
  [ -n "$demo" ] && kill -TERM "$demo" 2>/dev/null
  wait 2>/dev/null || true
}
on_signal() {
  stop
  echo "run.sh: SIG$1, routerd and the demo server stopped" >&2
  exit "$2"
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP
trap stop EXIT

if [ -n "$demo_port" ]; then
  # The example's points come from this server: routerd starts once it listens.
  coproc DEMO { exec /usr/bin/python3 "$demo_server" "$demo_port"; }
  demo=$DEMO_PID
  line=
  if ! read -r -t 15 -u "${DEMO[0]}" line || [ "$line" != "ready $demo_port" ]; then
    echo "run.sh: the demo Modbus server did not come up on 127.0.0.1:$demo_port within 15 s" \
         "(is the port in use?)" >&2
    exit 1
  fi
  echo "run.sh: demo Modbus server listens on 127.0.0.1:$demo_port"
fi

"$routerd" &
daemon=$!
# wait returns at once when a trapped signal arrives; the trap then stops both.
set +e
wait "$daemon"
status=$?
set -e
daemon=
echo "run.sh: routerd ended with status $status" >&2
exit "$status"
