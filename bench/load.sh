#!/usr/bin/env bash
# Load run: for 30 s (or $1 seconds) a separate process floods two input routes with valid and
# malformed datagrams as fast as it can on 127.0.0.1, while route edits run and a private server
# drives the engine's callbacks; then the same without the flood, as the baseline. Prints per
# stack the datagram rate held, callbacks held against the periods of the run, the longest audio
# callback against the period, and resident memory before and after.
#
#   bench/load.sh [SECONDS=30] [STACKS="jackd-async"]
#
# STACKS: any of jackd-sync, jackd-async, pipewire-jack, pipewire-alsa (see bench/common.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
stacks=${2:-jackd-async}
build=${CORVANE_BUILD_DIR:-build}
cmake --build "$build" --target corvane_load_tests corvane_flood -j "$(nproc)" >/dev/null
pipewire_jack=$(ls -d /usr/lib/*/pipewire-0.3/jack 2>/dev/null | head -1)

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
for stack in $stacks; do
    for flood in 1 0; do
        echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
        library_path=${LD_LIBRARY_PATH:-}
        [[ "$stack" == pipewire-jack ]] && library_path="$pipewire_jack${library_path:+:$library_path}"
        runtime=$(mktemp -d /tmp/corvane-runtime.XXXXXX)
        XDG_RUNTIME_DIR=$runtime LD_LIBRARY_PATH=$library_path CORVANE_LOAD_STACK=$stack CORVANE_LOAD_FLOOD=$flood \
            CORVANE_LOAD_SECONDS=$seconds "$build/tests/corvane_load_tests" 2>&1 | grep -E '^(load|flood)|OK|FAILED|Failure|rror' || true
        rm -rf "$runtime"
    done
done
