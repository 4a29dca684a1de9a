#!/usr/bin/env bash
# Installs what is missing, builds Corvane and starts it.
#   - No DISPLAY: starts a virtual X display (Xvfb) for the window and says which.
#   - A JACK server already running (jackd): Corvane uses it; nothing else is started.
#   - PipeWire already running for this user: Corvane runs on PipeWire's JACK library (as
#     pw-jack does), so its JACK device type reaches PipeWire; nothing else is started.
#   - Neither, and no sound card: starts a JACK server with the dummy backend, so Corvane has a
#     real audio device to open (other JACK programs reach it as the default server).
# Whatever this script started is stopped again when Corvane quits.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run: $*"; }

# Installing needs root; as another user, use sudo when something is missing.
if ! bash scripts/setup.sh; then
    if [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null; then
        say "installing the missing packages with sudo"
        sudo bash scripts/setup.sh
    else
        exit 1
    fi
fi

build=${CORVANE_BUILD_DIR:-build}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
say "building Corvane (the first build compiles JUCE and takes a few minutes)"
cmake --build "$build" --target Corvane -j "$(nproc)"
app="$build/src/corvane"

xvfb_pid=""
jackd_pid=""
app_pid=""
cleanup() {
    if [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null; then
        kill -INT "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    if [[ -n "$jackd_pid" ]]; then
        say "stopping the JACK server this script started"
        kill "$jackd_pid" 2>/dev/null || true
        wait "$jackd_pid" 2>/dev/null || true
    fi
    if [[ -n "$xvfb_pid" ]]; then
        say "stopping the Xvfb display this script started"
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
# A terminated script still takes Corvane (and with it the session save) down cleanly.
trap 'exit 143' TERM
trap 'exit 130' HUP

# Helpers run in their own sessions, so a Ctrl-C in this terminal reaches Corvane (which
# quits cleanly on SIGINT) and not the display or the server it still needs while saving.
if [[ -z "${DISPLAY:-}" ]]; then
    fdfile=$(mktemp)
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [[ -s "$fdfile" ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    display=$(tr -d '[:space:]' <"$fdfile")
    rm -f "$fdfile"
    [[ -n "$display" ]] || { say "could not start Xvfb"; exit 1; }
    export DISPLAY=":$display"
    say "no DISPLAY is set: started a virtual X display (Xvfb) on $DISPLAY; Corvane's window is on it"
    say "  see it with:  DISPLAY=$DISPLAY import -window root corvane.png"
fi

has_sound_card() {
    [[ -r /proc/asound/cards ]] && ! grep -q "no soundcards" /proc/asound/cards
}

jack_running() {
    JACK_NO_START_SERVER=1 timeout 5 jack_lsp >/dev/null 2>&1
}

# PipeWire's socket in this user's runtime folder, and a daemon answering on it.
pipewire_running() {
    local dir=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
    [[ -S "$dir/${PIPEWIRE_REMOTE:-pipewire-0}" ]] && command -v pw-cli >/dev/null \
        && XDG_RUNTIME_DIR=$dir timeout 5 pw-cli info 0 >/dev/null 2>&1
}

# PipeWire's libjack, where pipewire-jack put it (pw-jack uses the same folder).
pipewire_jack_dir() {
    local d
    for d in /usr/lib/*/pipewire-0.3/jack /usr/lib/pipewire-0.3/jack; do
        [[ -e "$d/libjack.so.0" ]] && { echo "$d"; return 0; }
    done
    return 1
}

if jack_running; then
    say "a JACK server is running: Corvane uses it"
elif pipewire_running; then
    if jack_dir=$(pipewire_jack_dir); then
        export LD_LIBRARY_PATH="$jack_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
        export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
        say "PipeWire is running: Corvane uses it through PipeWire's JACK library (device type JACK)"
    else
        say "PipeWire is running but its JACK library (pipewire-jack) is not installed: Corvane uses ALSA's default device, which is PipeWire"
    fi
elif ! has_sound_card; then
    setsid jackd --no-realtime -d dummy -r 48000 -p 256 -C 2 -P 2 >/dev/null 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do
        jack_running && break
        kill -0 "$jackd_pid" 2>/dev/null || break
        sleep 0.1
    done
    jack_running || { say "could not start a JACK server"; exit 1; }
    say "no sound card found: started a JACK server with the dummy backend (48 kHz, 256 frames, 2 in, 2 out)"
fi

say "starting Corvane ($app); quit with the window's close button or Ctrl-C"
"$app" &
app_pid=$!
# Corvane quits cleanly on SIGINT (saving its session); pass ours on and wait for it.
trap 'kill -INT "$app_pid" 2>/dev/null || true' INT
set +e
wait "$app_pid"
status=$?
while kill -0 "$app_pid" 2>/dev/null; do
    wait "$app_pid"
    status=$?
done
set -e
app_pid=""
say "Corvane exited with status $status"
exit "$status"
