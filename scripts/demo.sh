#!/usr/bin/env bash
# The demo: a simulated processor with a realistic home on loopback, and the
# console against it. Installs what is missing, builds the release tree,
# starts both, prints what to type into the page. Ctrl+C stops both.
#
# Settings (environment):
#   KLIMORA_DEMO_USER      SSH user of the simulated processor   (default admin)
#   KLIMORA_DEMO_PASSWORD  its SSH password                      (default klimora-demo)
#   KLIMORA_DEMO_SSH_PORT  loopback port of the simulator        (default 24022)
#   KLIMORA_DEMO_PORT      first port the console tries          (default 8765)
#   KLIMORA_DEMO_SKIP_SETUP=1  skip scripts/setup.sh (already installed and built)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR="$PWD"

DEMO_USER="${KLIMORA_DEMO_USER:-admin}"
DEMO_PASSWORD="${KLIMORA_DEMO_PASSWORD:-klimora-demo}"
SSH_PORT="${KLIMORA_DEMO_SSH_PORT:-24022}"
CONSOLE_PORT="${KLIMORA_DEMO_PORT:-8765}"

if [ "${KLIMORA_DEMO_SKIP_SETUP:-0}" != "1" ]; then
  PRESET=release scripts/setup.sh
fi
KLIMORA="$ROOT_DIR/build-release/bin/klimora"
[ -x "$KLIMORA" ] || { echo "demo: $KLIMORA was not built" >&2; exit 1; }

DEMO_DIR="$(mktemp -d "${TMPDIR:-/tmp}/klimora-demo.XXXXXX")"
SIM_ROOT="$DEMO_DIR/processor"
SIM_PID=""
CONSOLE_PID=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$CONSOLE_PID" ] && kill "$CONSOLE_PID" 2>/dev/null && wait "$CONSOLE_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -rf "$DEMO_DIR"
  echo
  echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulated processor keeps one host key across demos, as a real one
# does; the console records it at the first connect.
# The password reaches the simulator through its environment, not its command line.
export KLIMORA_DEMO_PASSWORD="$DEMO_PASSWORD"
/usr/bin/python3 sim/simulator.py --root "$SIM_ROOT" --listen "127.0.0.1:$SSH_PORT" \
  --user "$DEMO_USER" --password-env KLIMORA_DEMO_PASSWORD --sample home \
  --host-key "$ROOT_DIR/build-release/demo-processor-host-key" --uptime-offset 60 \
  > "$DEMO_DIR/simulator.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 1 100); do
  grep -q "simulator listening" "$DEMO_DIR/simulator.log" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$DEMO_DIR/simulator.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "simulator listening" "$DEMO_DIR/simulator.log" || { echo "demo: the simulator did not start" >&2; exit 1; }

# The window when there is a display; the browser when WebKit cannot start
# (the console falls back by itself); serve only without any display.
FRONT=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  FRONT=(--no-browser)
fi
"$KLIMORA" --port "$CONSOLE_PORT" "${FRONT[@]}" > "$DEMO_DIR/console.log" 2>&1 &
CONSOLE_PID=$!

ADDRESS=""
for _ in $(seq 1 100); do
  # The banner's address line, with this launch's page key in its fragment:
  # the page works only when opened from that address.
  ADDRESS="$(grep -o 'http://127\.0\.0\.1:[0-9]*/#k=[0-9a-f]*' "$DEMO_DIR/console.log" 2>/dev/null | head -n1 || true)"
  [ -n "$ADDRESS" ] && break
  kill -0 "$CONSOLE_PID" 2>/dev/null || { cat "$DEMO_DIR/console.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ADDRESS" ] || { echo "demo: the console did not start" >&2; exit 1; }

cat <<INFO

  Klimora demo
  ----------------------------------------------
  console page     $ADDRESS
  CH 的 IP 地址     127.0.0.1:$SSH_PORT
  SSH 用户名        $DEMO_USER
  SSH 密码          $DEMO_PASSWORD
  (simulated processor: sample "home", files under $SIM_ROOT)

  Ctrl+C stops the console and the simulator.
INFO
[ ${#FRONT[@]} -gt 0 ] && echo "  No display: open the page address (with its #k= key) in a browser."

# Closing the window ends the console; then the demo ends too.
wait "$CONSOLE_PID" || true
CONSOLE_PID=""
