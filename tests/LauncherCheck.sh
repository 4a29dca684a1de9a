#!/usr/bin/env bash
# The corvane launcher's choice of audio system (audio-system.sh, as this build configured it)
# where the desktop-entry test does not reach: sockets left behind by a killed jackd or PipeWire
# (files that nothing listens on) must not count as a running server, a PipeWire without its
# JACK library leaves the app on ALSA, a user's LD_LIBRARY_PATH is kept, and a PipeWire daemon
# that does not answer (stopped) does not hold the launcher up. Each decision's time is printed.
#   bash tests/LauncherCheck.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
choice=$(cd "$1" && pwd)/packaging/audio-system.sh
[[ -f "$choice" ]] || { echo "launcher-check: no $choice (configure the build)" >&2; exit 1; }
work=$(mktemp -d /tmp/corvane-launcher-check.XXXXXX)
pipewire_pid=""
stale_jack="/dev/shm/jack_corvane_test_stale_$$_$(id -u)_0"
cleanup() {
    if [[ -n "$pipewire_pid" ]]; then
        kill -CONT "$pipewire_pid" 2>/dev/null || true
        kill "$pipewire_pid" 2>/dev/null || true
        wait "$pipewire_pid" 2>/dev/null || true
    fi
    rm -f "$stale_jack"
    rm -rf "$work"
}
trap cleanup EXIT
failures=0

# A socket file nothing listens on: bound by a process that has ended.
stale_socket() { python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }

# decide <expected choice> <expected LD_LIBRARY_PATH> <case> [VAR=value...] [-- shell lines run after reading the file]
decide() {
    local expected=$1 expected_path=$2 name=$3 status=0 out
    shift 3
    local vars=() extra=""
    while [[ $# -gt 0 ]]; do
        [[ "$1" == -- ]] && { extra=$2; break; }
        vars+=("$1")
        shift
    done
    local start=$(date +%s%N)
    out=$(env -u LD_LIBRARY_PATH -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR "${vars[@]}" timeout 20 sh -c \
        ". '$choice'; $extra corvane_use_audio_system; echo \"\$CORVANE_AUDIO_SYSTEM|\${LD_LIBRARY_PATH:-}\"") || status=$?
    local ms=$((($(date +%s%N) - start) / 1000000))
    printf '  %-62s %-14s %5d ms  LD_LIBRARY_PATH=%s\n' "$name" "${out%%|*}" "$ms" "${out#*|}"
    if [[ $status -ne 0 ]]; then
        echo "launcher-check: FAIL: $name: exit $status$([[ $status -eq 124 ]] && echo ' (hung: stopped after 20 s)')" >&2
        failures=$((failures + 1))
    elif [[ "$out" != "$expected|$expected_path" ]]; then
        echo "launcher-check: FAIL: $name: chose '$out', expected '$expected|$expected_path'" >&2
        failures=$((failures + 1))
    fi
}

pwjack=$(sed -n "s/^corvane_pipewire_jack_dir='\(.*\)'$/\1/p" "$choice")
[[ -e "$pwjack/libjack.so.0" ]] || { echo "launcher-check: PipeWire's libjack is missing in $pwjack (bash scripts/setup.sh --test installs pipewire-jack)" >&2; exit 1; }
nojack="JACK_DEFAULT_SERVER=corvane_test_none_$$"

# No PipeWire: an empty runtime folder; then one holding a socket a killed daemon left.
mkdir -m 700 "$work/empty" "$work/stale"
stale_socket "$work/stale/pipewire-0"
stale_socket "$stale_jack"

# A private PipeWire daemon (the tests' config, 48 kHz, quantum 128).
runtime=$work/runtime
mkdir -m 700 "$runtime"
sed -e 's/@QUANTUM@/128/; s/@MIN_QUANTUM@/16/; s/@MAX_QUANTUM@/2048/' "$here/support/pipewire-private.conf" >"$work/pipewire.conf"
XDG_RUNTIME_DIR=$runtime pipewire -c "$work/pipewire.conf" >"$work/pipewire.log" 2>&1 &
pipewire_pid=$!
for _ in $(seq 100); do
    [[ -S "$runtime/pipewire-0" ]] && XDG_RUNTIME_DIR=$runtime timeout 2 pw-cli info 0 >/dev/null 2>&1 && break
    sleep 0.1
done
XDG_RUNTIME_DIR=$runtime timeout 2 pw-cli info 0 >/dev/null 2>&1 || { cat "$work/pipewire.log" >&2; echo "launcher-check: PipeWire did not start" >&2; exit 1; }

# The same run's baseline: starting the same shell through the same commands, deciding nothing.
start=$(date +%s%N)
env -u LD_LIBRARY_PATH timeout 20 sh -c ":"
baseline=$((($(date +%s%N) - start) / 1000000))
echo "launcher-check: case, choice, time (baseline: the same shell deciding nothing, $baseline ms), LD_LIBRARY_PATH given to the app"
decide none "" "no JACK server, no PipeWire" "$nojack" "XDG_RUNTIME_DIR=$work/empty"
decide none "" "a killed jackd's socket, a killed PipeWire's socket" \
    "JACK_DEFAULT_SERVER=corvane_test_stale_$$" "XDG_RUNTIME_DIR=$work/stale"
decide pipewire-jack "$pwjack" "PipeWire, a killed jackd's socket" \
    "JACK_DEFAULT_SERVER=corvane_test_stale_$$" "XDG_RUNTIME_DIR=$runtime"
decide pipewire-jack "$pwjack:/opt/own/lib" "PipeWire, the user's own LD_LIBRARY_PATH" \
    "$nojack" "XDG_RUNTIME_DIR=$runtime" -- "LD_LIBRARY_PATH=/opt/own/lib; export LD_LIBRARY_PATH;"
decide pipewire-jack "$pwjack" "PipeWire found through PIPEWIRE_RUNTIME_DIR" \
    "$nojack" "XDG_RUNTIME_DIR=$work/empty" "PIPEWIRE_RUNTIME_DIR=$runtime"
decide pipewire-alsa "" "PipeWire without its JACK library (pipewire-jack)" \
    "$nojack" "XDG_RUNTIME_DIR=$runtime" -- "corvane_pipewire_jack_dir=$work/empty;"
kill -STOP "$pipewire_pid"
decide pipewire-jack "$pwjack" "PipeWire stopped (its socket listens, nothing answers)" \
    "$nojack" "XDG_RUNTIME_DIR=$runtime"
kill -CONT "$pipewire_pid"

[[ $failures -eq 0 ]] || { echo "launcher-check: $failures failure(s)" >&2; exit 1; }
echo "launcher-check: every choice as expected"
