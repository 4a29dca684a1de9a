#!/usr/bin/env bash
# scripts/run.sh with its output piped, stopped with Ctrl-C:  bash scripts/run.sh | tee run.log
# The Ctrl-C reaches the whole pipeline, so tee ends at once and run.sh's stdout is a pipe with
# no reader while Corvane saves and quits. Whatever run.sh started (its Xvfb display and its
# dummy jackd: here no DISPLAY, no JACK server, no PipeWire) must be stopped all the same, and
# Corvane must have quit cleanly with its session written.
#   bash tests/RunScriptCheck.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/corvane-run-check.XXXXXX)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    [[ -n "${group:-}" ]] && kill -KILL -- "-$group" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "run-check: FAIL: $*" >&2; [[ -f "$work/run.log" ]] && sed 's/^/    /' "$work/run.log" >&2; exit 1; }

# A private world: no display, a JACK server name no one uses, a runtime folder without
# PipeWire, a fresh HOME.
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime JACK_DEFAULT_SERVER="corvane_test_run_$$"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY

# What run.sh builds, built first, so the wait below is for Corvane's start alone.
cmake --build "$build" --target corvane_stage >/dev/null || fail "cannot build corvane_stage in $build"

# The pipeline as a terminal runs it: a process group of its own, SIGINT not ignored (a plain
# background job of a script would ignore it, and so would tee).
set -m
bash -c 'CORVANE_BUILD_DIR="$1" bash "$2/scripts/run.sh" 2>"$3/run.err" | tee "$3/run.log" >/dev/null' \
    run-check "$build" "$here" "$work" &
group=$!
set +m

# run.sh, and its Xvfb and jackd (its children while it runs).
runsh="" xvfb="" jackd="" display=""
deadline=$((SECONDS + 120))
while [[ $SECONDS -lt $deadline ]]; do
    [[ -z "$runsh" ]] && runsh=$(pgrep -P "$group" -f 'scripts/run\.sh' | head -1 || true)
    if [[ -n "$runsh" ]]; then
        for pid in $(pgrep -P "$runsh" || true); do
            case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
                Xvfb) xvfb=$pid ;;
                jackd) jackd=$pid ;;
            esac
        done
    fi
    display=$(sed -n 's/.*started a virtual X display.* on \(:[0-9]*\).*/\1/p' "$work/run.log" 2>/dev/null | head -1)
    if [[ -n "$xvfb" && -n "$jackd" && -n "$display" ]] \
        && DISPLAY=$display xdotool search --onlyvisible --name '^Corvane$' >/dev/null 2>&1; then
        break
    fi
    kill -0 "$group" 2>/dev/null || fail "run.sh ended before Corvane's window was up: $(cat "$work/run.err")"
    sleep 0.2
done
[[ -n "$xvfb" && -n "$jackd" ]] || fail "run.sh did not start Xvfb and jackd (Xvfb: ${xvfb:-none}, jackd: ${jackd:-none})"
started=("$xvfb" "$jackd")
DISPLAY=$display xdotool search --onlyvisible --name '^Corvane$' >/dev/null 2>&1 || fail "no Corvane window on $display within 120 s"
echo "run-check: run.sh (pid $runsh) started Xvfb (pid $xvfb, $display) and jackd (pid $jackd); Corvane's window is up"
sleep 1

# Ctrl-C: SIGINT to the pipeline's process group.
kill -INT -- "-$group"
deadline=$((SECONDS + 30))
while [[ $SECONDS -lt $deadline ]] && kill -0 "$runsh" 2>/dev/null; do
    sleep 0.1
done
kill -0 "$runsh" 2>/dev/null && fail "run.sh still runs 30 s after Ctrl-C"
sleep 0.5
left=()
kill -0 "$xvfb" 2>/dev/null && left+=("Xvfb (pid $xvfb)")
kill -0 "$jackd" 2>/dev/null && left+=("jackd (pid $jackd)")
[[ ${#left[@]} -eq 0 ]] || fail "after Ctrl-C with the output pipe gone, still running: ${left[*]}"
[[ -s "$HOME/.config/Corvane/session.json" ]] || fail "Corvane did not write its session on the way out"
echo "run-check: after Ctrl-C with tee gone, run.sh stopped Xvfb and jackd, and Corvane saved its session"
