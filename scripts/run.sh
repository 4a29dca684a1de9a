#!/usr/bin/env bash
# Installs what is missing (bash scripts/setup.sh), builds Corvane and starts it the way the
# installed `corvane` command does (the same launcher, build/stage/bin/corvane):
#   - a JACK server already running (jackd): Corvane uses it;
#   - PipeWire running for this user: Corvane's JACK device goes through PipeWire's JACK
#     library (as pw-jack does) when pipewire-jack is installed, through ALSA otherwise;
#   - neither, and no sound card: this script starts a JACK server with the dummy backend, so
#     Corvane has a real audio device to open (other JACK programs reach it as the default server);
#   - no DISPLAY: this script starts a virtual X display (Xvfb) for the window and says which.
# Whatever this script started is stopped again when Corvane quits, also when its output goes
# to a pipe that is gone by then (bash scripts/run.sh | tee run.log, then Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run: $*"; }

# Installing needs root; as another user, setup says so (exit 2) and sudo does it.
setup_status=0
bash scripts/setup.sh || setup_status=$?
if [[ $setup_status -eq 2 && $(id -u) -ne 0 ]] && command -v sudo >/dev/null; then
    say "installing the missing packages with sudo"
    sudo bash scripts/setup.sh
elif [[ $setup_status -ne 0 ]]; then
    exit "$setup_status"
fi

build=${CORVANE_BUILD_DIR:-build}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
say "building Corvane (the first build compiles JUCE and takes a few minutes)"
cmake --build "$build" --target corvane_stage -j "$(nproc)"
launcher="$build/stage/bin/corvane"

xvfb_pid=""
jackd_pid=""
app_pid=""
# Stops what this script started, by PID first and with the messages after, and never dies
# writing them: with stdout a pipe whose reader is gone (tee ended by the same Ctrl-C), a
# write would otherwise kill this script before it stopped anything.
cleanup() {
    trap '' PIPE
    local stopped=()
    if [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null; then
        kill -INT "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    if [[ -n "$jackd_pid" ]]; then
        kill "$jackd_pid" 2>/dev/null || true
        wait "$jackd_pid" 2>/dev/null || true
        stopped+=("the JACK server (pid $jackd_pid)")
    fi
    if [[ -n "$xvfb_pid" ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        stopped+=("the Xvfb display (pid $xvfb_pid)")
    fi
    local what
    for what in "${stopped[@]}"; do
        say "stopped $what this script started" 2>/dev/null || true
    done
}
trap cleanup EXIT
# A terminated script still takes Corvane (and with it the session save) down cleanly; so does
# one whose output pipe broke (the handler, unlike an ignored SIGPIPE, is not inherited by
# the programs started below).
trap 'exit 143' TERM
trap 'exit 130' HUP
trap 'exit 141' PIPE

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
    say "no DISPLAY is set: started a virtual X display (Xvfb, pid $xvfb_pid) on $DISPLAY; Corvane's window is on it"
    say "  see it with:  DISPLAY=$DISPLAY import -window root corvane.png"
fi

# The launcher's own decision, read from the same file it reads.
# shellcheck source=/dev/null
. "$build/stage/lib/corvane/audio-system.sh"

has_sound_card() {
    [[ -r /proc/asound/cards ]] && ! grep -q "no soundcards" /proc/asound/cards
}

if ! corvane_jack_server_running && ! corvane_pipewire_running && ! has_sound_card; then
    setsid jackd --no-realtime -d dummy -r 48000 -p 256 -C 2 -P 2 >/dev/null 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do
        corvane_jack_server_running && break
        kill -0 "$jackd_pid" 2>/dev/null || break
        sleep 0.1
    done
    corvane_jack_server_running || { say "could not start a JACK server"; exit 1; }
    say "no sound card found: started a JACK server with the dummy backend (pid $jackd_pid; 48 kHz, 256 frames, 2 in, 2 out)"
fi

# What the launcher is about to choose (it decides again itself, the same way).
(
    corvane_use_audio_system
    case $CORVANE_AUDIO_SYSTEM in
        jack) say "a JACK server is running: Corvane uses it" ;;
        pipewire-jack) say "PipeWire is running: Corvane uses it through PipeWire's JACK library (device type JACK)" ;;
        pipewire-alsa) say "PipeWire is running but its JACK library (pipewire-jack) is not installed: Corvane uses ALSA's default device, which is PipeWire" ;;
        *) say "no JACK server and no PipeWire: Corvane opens the sound card through ALSA" ;;
    esac
)

say "starting Corvane ($launcher); quit with the window's close button or Ctrl-C"
"$launcher" &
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
# From here on a gone reader only loses this message (the status is Corvane's).
trap '' PIPE
say "Corvane exited with status $status" 2>/dev/null || true
exit "$status"
