#!/usr/bin/env bash
# Takes the screenshot kept in docs/screenshot.png (shown in the README and described by the
# AppStream file): the real app on a private Xvfb display and JACK dummy server, with a seeded
# session of two peers whose routes run on 127.0.0.1, and a test tone on both inputs, so the
# meters move and the counters count.
#   bash scripts/screenshot.sh [OUTPUT=docs/screenshot.png]
# Build the app and the session seeder first (cmake --build build --target Corvane corvane_seed_session).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$root/docs/screenshot.png}
unset DISPLAY
JACKD_ARGS="--no-realtime"
source "$root/bench/common.sh"

require Xvfb jackd jack_simple_client jack_connect jack_lsp xdotool import
[[ -x "$app" ]] || { echo "screenshot: no corvane binary at $app (build the Corvane target first)" >&2; exit 1; }
[[ -x "$seeder" ]] || { echo "screenshot: no $seeder (build the corvane_seed_session target first)" >&2; exit 1; }

start_display
start_server "corvane_shot_$$" 256

home="$work/home"
run_seeder "$home" --device JACK system 48000 256 \
    --output 1 "Vocals to Studio B" 0 127.0.0.1 47101 \
    --output 2 "Guitar to Studio B" 1 127.0.0.1 47102 \
    --input 3 "Studio B vocals" 47101 0 \
    --input 4 "Studio B guitar" 47102 1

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
