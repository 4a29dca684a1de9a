#!/usr/bin/env bash
# Load run: for 30 s (or $1 seconds) a separate process floods two input routes with valid and
# malformed datagrams as fast as it can on 127.0.0.1, while route edits run and a private JACK
# dummy server drives the engine's callbacks. Prints the datagram rate held, the longest audio
# callback against the period, and resident memory before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${CORVANE_BUILD_DIR:-build}
cmake --build "$build" --target corvane_load_tests corvane_flood -j "$(nproc)" >/dev/null
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/corvane-runtime.XXXXXX)}
CORVANE_LOAD_SECONDS=$seconds "$build/tests/corvane_load_tests" 2>&1 | grep -E '^(load|flood)|OK|FAILED'
