#!/usr/bin/env bash
# The stale-backlog window: a route skips a backlog that no block needed for a whole window
# (one second by default). Late blocks with none in the two seconds before, and blocks a
# callback missed because the device ran it early to catch up, go at once (the engine's
# late-block rule, in every run here; a build without it keeps their block of delay until the
# window's skip), recurring ones keep theirs for at least the window. A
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
#   bench/stale.sh [SECONDS=60] [WINDOWS_MS="1000 400 200 80"] [PERIODS="64 128"] [STACK=jackd-async] [LINKS=loopback]
#
# STACK: jackd-sync, jackd-async or pipewire-jack (bench/common.sh).
# LINKS: how the route's datagrams reach its receiver, one loop per window and link:
#   loopback                  straight over 127.0.0.1
#   relay                     through corvane_bench_relay, a relay that only forwards
#   relay-loss-P              the relay dropping P % of the datagrams at random
#   relay-jitter-J            the relay holding each datagram back 0 to J ms, never reordering
# Dropouts count the breaks a listener hears (a run of silent cycles and the skip right after it
# are one); they, the underruns and the skips are also given per minute.
# CORVANE_BUILD_DIR and JACKD_ARGS: see bench/common.sh.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
windows=${2:-"1000 400 200 80"}
periods=${3:-"64 128"}
stack_name=${4:-jackd-async}
links=${5:-loopback}
port=47331
relay_port=47332

engine="$build/bench/corvane_stale_engine"
relay="$build/bench/corvane_bench_relay"
require jackd jack_lsp timeout python3
for binary in "$engine" "$probe"; do
    [[ -x "$binary" ]] || { echo "stale: no $binary (build corvane_stale_engine and corvane_jack_probe first)" >&2; exit 1; }
done
for link in $links; do
    case "$link" in
        loopback) ;;
        relay | relay-loss-* | relay-jitter-*)
            [[ -x "$relay" ]] || { echo "stale: no $relay (build corvane_bench_relay first)" >&2; exit 1; } ;;
        *) echo "stale: unknown link $link" >&2; exit 64 ;;
    esac
done
[[ "$stack_name" == pipewire-alsa ]] && { echo "stale: pipewire-alsa is not supported here (the engine opens the JACK device)" >&2; exit 1; }

# summary.py TAGS DIRECT_DELAY: per recorded cycle j the block k it heard; delay j - k.
cat >"$work/summary.py" <<'PY'
import collections, sys
blocks = [int(l.split()[0]) for l in open(sys.argv[1])]
direct = int(sys.argv[2]) if len(sys.argv) > 2 else None
played = [(j, k) for j, k in enumerate(blocks) if k >= 0]
if not played:
    print("0 0 0 0 0 0 0 nothing-played"); sys.exit()
first, last = played[0][0], played[-1][0]
delays = collections.Counter()
underruns = skipped = skips = backwards = garbled = dropouts = 0
prev = None
# A dropout is one break in what the listener hears: a run of silent cycles and the skip or
# repeat right after it count once, as does a skip or repeat on its own.
broken = False
for j in range(first, last + 1):
    k = blocks[j]
    if k == -1:
        underruns += 1
        dropouts += 0 if broken else 1
        broken = True
        continue
    if k < 0:
        garbled += 1
        continue
    if prev is not None and k > prev + 1:
        skips += 1
        skipped += k - prev - 1
    if prev is not None and k <= prev:
        backwards += 1
    if prev is not None and k != prev + 1 and not broken:
        dropouts += 1
    broken = False
    prev = k
    delays[j - k] += 1
# The direct loop's usual delay (its most common) is the floor; a late server cycle there can
# show a block a cycle early or late.
base = direct if direct is not None else delays.most_common(1)[0][0]
total = sum(delays.values())
shares = ", ".join("+%d: %.1f %%" % (d - base, 100.0 * n / total) for d, n in sorted(delays.items()))
print(base, underruns, skips, skipped, backwards, garbled, dropouts, shares)
PY

per_minute() { awk -v n="$1" -v s="$seconds" 'BEGIN { printf "%.1f", n * 60 / s }'; }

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
    read -r direct underruns skips skipped backwards garbled dropouts shares < <(python3 "$work/summary.py" "$work/direct-$period")
    printf '  %-14s %-16s dropouts %4d (%s/min): underruns %4d (%s/min), skips %3d (%s/min, %4d blocks), out of order %d, garbled %d; delay %s; server xruns %d\n' \
        "direct loop" "-" "$dropouts" "$(per_minute "$dropouts")" "$underruns" "$(per_minute "$underruns")" "$skips" "$(per_minute "$skips")" \
        "$skipped" "$backwards" "$garbled" "$shares" "$xruns"

    # 2. Corvane, one window and link at a time.
    for window in $windows; do
    for link in $links; do
        run="$period-$window-$link"
        send_port=$port
        relay_note=""
        extra_pids=()
        if [[ "$link" != loopback ]]; then
            loss=0 jitter=0
            [[ "$link" == relay-loss-* ]] && loss=${link#relay-loss-}
            [[ "$link" == relay-jitter-* ]] && jitter=${link#relay-jitter-}
            "$relay" --listen "$relay_port" --to "$port" --loss "$loss" --jitter-ms "$jitter" --seconds "$((seconds + 60))" >"$work/relay-$run.log" 2>&1 &
            relay_pid=$!
            extra_pids=("$relay_pid")
            send_port=$relay_port
        fi
        "$engine" --window-ms "$window" --port "$port" --send-port "$send_port" --period "$period" --seconds "$((seconds + 60))" >"$work/engine-$run.log" 2>&1 &
        engine_pid=$!
        extra_pids+=("$engine_pid")
        wait_for 30 port_is_connected "$app_in_port" || { cat "$work/engine-$run.log" >&2; echo "stale: the engine never became active" >&2; exit 1; }
        xruns_before=$(server_xruns)
        "$probe" tags --server "$(server_name)" --feed "$app_in_port" --record "$app_out_port" --out "$work/corvane-$run" \
            --seconds "$seconds" >"$work/tags-$run.log" 2>&1 || { cat "$work/tags-$run.log" >&2; exit 1; }
        xruns=$(($(server_xruns) - xruns_before))
        stop "$engine_pid" INT 15
        if [[ "$link" != loopback ]]; then
            stop "$relay_pid" INT 5
            relay_note="; $(grep -o 'forwarded [0-9]*, dropped [0-9]*' "$work/relay-$run.log" || echo 'relay said nothing')"
        fi
        extra_pids=()
        read -r _ underruns skips skipped backwards garbled dropouts shares < <(python3 "$work/summary.py" "$work/corvane-$run" "$direct")
        printf '  %-14s %-16s dropouts %4d (%s/min): underruns %4d (%s/min), skips %3d (%s/min, %4d blocks), out of order %d, garbled %d; delay %s; server xruns %d%s\n' \
            "window ${window} ms" "$link" "$dropouts" "$(per_minute "$dropouts")" "$underruns" "$(per_minute "$underruns")" "$skips" \
            "$(per_minute "$skips")" "$skipped" "$backwards" "$garbled" "$shares" "$xruns" "$relay_note"
    done
    done

    stop_server
done
