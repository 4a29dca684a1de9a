#!/usr/bin/env bash
# Takes the screenshot kept in docs/screenshot.png (shown in the README and described by the
# AppStream file): the real app on a private Xvfb display and JACK dummy server, with a seeded
# session of two peers whose routes run on 127.0.0.1, and a test tone on both inputs, so the
# meters move and the counters count.
#   bash scripts/screenshot.sh [OUTPUT=docs/screenshot.png]
# Build the app first (cmake --build build --target Corvane).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$root/docs/screenshot.png}
unset DISPLAY
JACKD_ARGS="--no-realtime"
source "$root/bench/common.sh"

require Xvfb jackd jack_simple_client jack_connect jack_lsp xdotool import python3
[[ -x "$app" ]] || { echo "screenshot: no corvane binary at $app (build the Corvane target first)" >&2; exit 1; }

start_display
start_server "corvane_shot_$$" 256

home="$work/home"
mkdir -p "$home/.config/Corvane"
python3 - "$home/.config/Corvane/session.json" "$(device_xml 256)" <<'PY'
import json, sys
path, device = sys.argv[1], sys.argv[2]
outputs = [
    {"id": "%032x" % 1, "label": "Vocals to Studio B", "sourceChannel": 0, "destHost": "127.0.0.1", "destPort": 47101, "enabled": True},
    {"id": "%032x" % 2, "label": "Guitar to Studio B", "sourceChannel": 1, "destHost": "127.0.0.1", "destPort": 47102, "enabled": True},
]
inputs = [
    {"id": "%032x" % 3, "label": "Studio B vocals", "listenPort": 47101, "destChannel": 0, "enabled": True},
    {"id": "%032x" % 4, "label": "Studio B guitar", "listenPort": 47102, "destChannel": 1, "enabled": True},
]
open(path, "w").write('{ "device": "%s", "routing": %s }' % (device, json.dumps({"outputs": outputs, "inputs": inputs})))
PY

start_app "$home" "$work/app.log"

# A sine on both of Corvane's inputs.
jack_simple_client >"$work/tone.log" 2>&1 &
extra_pids+=($!)
wait_for 10 has_port jack_simple_client:output1 || { cat "$work/tone.log" >&2; echo "screenshot: no tone client" >&2; exit 1; }
connect jack_simple_client:output1 Corvane:in_1
connect jack_simple_client:output2 Corvane:in_2

window=""
wait_for 20 xdotool search --onlyvisible --pid "$app_pid" --name '^Corvane$'
window=$(xdotool search --onlyvisible --pid "$app_pid" --name '^Corvane$' | head -1)
[[ -n "$window" ]] || { echo "screenshot: no window" >&2; exit 1; }
sleep 3 # meters and counters settle
mkdir -p "$(dirname "$output")"
import -window "$window" "$output"
echo "screenshot: $output ($(identify -format '%wx%h' "$output"))"
