#!/usr/bin/env bash
# The stale-backlog window: a route skips a backlog that no block needed for a whole window
# (one second by default). Late blocks with none in the two seconds before go at once (the
# engine's late-block rule, in every run here; a build from before that rule kept their block
# of delay until the window's skip), recurring ones keep theirs for at least the window. A
# shorter window shortens spells of extra delay; too short a window skips a cushion that jitter
# still needs, and costs dropouts. This measures both, window by window. To compare two builds,
# run the script once with each: CORVANE_BUILD_DIR=... bench/stale.sh 60 1000.
#
# For each period, a private server at 48 kHz runs:
#   1. a direct loop: the project's JACK test client feeds numbered blocks through a zero-delay
#      pass-through client (the probe's "thru") and records them again;
#   2. for each window: corvane_stale_engine, Corvane's engine as the app runs it, on the same
#      server with a loopback route pair (input 1 to 127.0.0.1 and back into output 1) and that
#      window, fed and recorded by the same client.
# Every cycle the client records tells which block it heard: the delay in periods, every
# underrun (a silent cycle), every skip (blocks left out) and anything out of order. Printed per
# loop: the share of cycles at each delay (in periods beyond the direct loop's usual one), and
# the dropouts, against the direct loop of the same run. "Out of order" counts blocks heard
# again or earlier than one already heard, which jackd's dummy backend does after its own late
# cycles (the direct loop shows them too).
#
#   bench/stale.sh [SECONDS=60] [WINDOWS_MS="1000 400 200 80"] [PERIODS="64 128"] [STACK=jackd-async]
#
# STACK: jackd-sync, jackd-async or pipewire-jack (bench/common.sh).
# CORVANE_BUILD_DIR and JACKD_ARGS: see bench/common.sh.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
windows=${2:-"1000 400 200 80"}
periods=${3:-"64 128"}
stack_name=${4:-jackd-async}
port=47331

engine="$build/bench/corvane_stale_engine"
require jackd jack_lsp timeout python3
for binary in "$engine" "$probe"; do
    [[ -x "$binary" ]] || { echo "stale: no $binary (build corvane_stale_engine and corvane_jack_probe first)" >&2; exit 1; }
done
[[ "$stack_name" == pipewire-alsa ]] && { echo "stale: pipewire-alsa is not supported here (the engine opens the JACK device)" >&2; exit 1; }

# summary.py TAGS DIRECT_DELAY: per recorded cycle j the block k it heard; delay j - k.
cat >"$work/summary.py" <<'PY'
import collections, sys
blocks = [int(l.split()[0]) for l in open(sys.argv[1])]
direct = int(sys.argv[2]) if len(sys.argv) > 2 else None
played = [(j, k) for j, k in enumerate(blocks) if k >= 0]
if not played:
    print("0 0 0 0 0 0 nothing-played"); sys.exit()
first, last = played[0][0], played[-1][0]
delays = collections.Counter()
underruns = skipped = skips = backwards = garbled = 0
prev = None
for j in range(first, last + 1):
    k = blocks[j]
    if k == -1:
        underruns += 1
        continue
    if k < 0:
        garbled += 1
        continue
    if prev is not None and k > prev + 1:
        skips += 1
        skipped += k - prev - 1
    if prev is not None and k <= prev:
        backwards += 1
    prev = k
    delays[j - k] += 1
# The direct loop's usual delay (its most common) is the floor; a late server cycle there can
# show a block a cycle early or late.
base = direct if direct is not None else delays.most_common(1)[0][0]
total = sum(delays.values())
shares = ", ".join("+%d: %.1f %%" % (d - base, 100.0 * n / total) for d, n in sorted(delays.items()))
print(base, underruns, skips, skipped, backwards, garbled, shares)
PY

machine
set_stack "$stack_name"
server_name() { on_pipewire && echo default || echo "$JACK_DEFAULT_SERVER"; }
echo "== $stack: the stale-backlog window, ${seconds} s per loop, $(describe_stack)"

for period in $periods; do
    start_server "corvane_stale_$$_$period" "$period"
    echo
    echo "period $period frames ($(awk -v p="$period" 'BEGIN { printf "%.3f", p / 48 }') ms); load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

    # 1. Direct loop through the pass-through client.
    "$probe" thru --server "$(server_name)" --client corvane_thru >"$work/thru.log" 2>&1 &
    thru_pid=$!
    extra_pids=("$thru_pid")
    wait_for 10 has_port corvane_thru:in || { echo "stale: the pass-through client did not start" >&2; exit 1; }
    xruns_before=$(server_xruns)
    "$probe" tags --server "$(server_name)" --feed corvane_thru:in --record corvane_thru:out --out "$work/direct-$period" \
        --seconds "$seconds" >"$work/direct-$period.log" 2>&1 || { cat "$work/direct-$period.log" >&2; exit 1; }
    xruns=$(($(server_xruns) - xruns_before))
    stop "$thru_pid" INT 5
    extra_pids=()
    read -r direct underruns skips skipped backwards garbled shares < <(python3 "$work/summary.py" "$work/direct-$period")
    printf '  %-14s underruns %4d, skips %3d (%4d blocks), out of order %d, garbled %d; delay %s; server xruns %d\n' \
        "direct loop" "$underruns" "$skips" "$skipped" "$backwards" "$garbled" "$shares" "$xruns"

    # 2. Corvane, one window at a time.
    for window in $windows; do
        "$engine" --window-ms "$window" --port "$port" --period "$period" --seconds "$((seconds + 60))" >"$work/engine-$period-$window.log" 2>&1 &
        engine_pid=$!
        extra_pids=("$engine_pid")
        wait_for 30 port_is_connected "$app_in_port" || { cat "$work/engine-$period-$window.log" >&2; echo "stale: the engine never became active" >&2; exit 1; }
        xruns_before=$(server_xruns)
        "$probe" tags --server "$(server_name)" --feed "$app_in_port" --record "$app_out_port" --out "$work/corvane-$period-$window" \
            --seconds "$seconds" >"$work/tags-$period-$window.log" 2>&1 || { cat "$work/tags-$period-$window.log" >&2; exit 1; }
        xruns=$(($(server_xruns) - xruns_before))
        stop "$engine_pid" INT 15
        extra_pids=()
        read -r _ underruns skips skipped backwards garbled shares < <(python3 "$work/summary.py" "$work/corvane-$period-$window" "$direct")
        printf '  %-14s underruns %4d, skips %3d (%4d blocks), out of order %d, garbled %d; delay %s; server xruns %d\n' \
            "window ${window} ms" "$underruns" "$skips" "$skipped" "$backwards" "$garbled" "$shares" "$xruns"
    done

    stop_server
done
