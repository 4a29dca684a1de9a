#!/usr/bin/env bash
# Two clocks: what a sender whose sample clock runs faster or slower than the receiver's does to
# Corvane's receive path, which neither resamples nor corrects for it.
#
# For each pair of rates, two private JACK dummy servers run side by side, A at the first rate
# and B at the second (the dummy backend paces itself by the system clock, so 48000 against
# 48005 Hz is two interfaces 104 ppm apart). Each runs its own Corvane: A sends its input 1 to
# B, B sends its input 1 to A, each plays what it receives into its output 1; each also sends
# a copy to a corvane-probe that measures its clock. On each server the project's JACK test
# client feeds numbered blocks into Corvane's input and records its output, so every block
# played tells which block of the far side it was: the added delay, every underrun (a silent
# block) and every stale-backlog skip (blocks left out), over SECONDS.
#
#   bench/drift.sh [SECONDS=60] [PAIRS="48000:48000 48000:48005"] [PERIOD=128]
#
# DRIFT_CLOCKS=paced replaces the two servers and apps by corvane_drift_engines: the same engine
# code, two engines in one process, each driven by a device thread on absolute deadlines of its
# own clock, which keeps time as a sound card does. JACK's dummy backend loses the time of every
# deadline it misses; on a busy machine that drowns a drift of a hundred ppm, which the paced
# clocks keep in view. DRIFT_TASKSET=CPU runs them on one processor. Fractional rates
# (48000.5) are for the paced clocks only; there the pairs default to
# "48000:48000 48000:48005 48000:48000.5".
#
# Prints the figures per pair and direction, and draws the added delay and the glitches over
# time into docs/drift-dummy.png or docs/drift-paced.png (or $DRIFT_PNG) with gnuplot.
#
# CORVANE_BUILD_DIR and JACKD_ARGS: see bench/common.sh.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
clocks=${DRIFT_CLOCKS:-dummy}
if [[ "$clocks" == paced ]]; then
    pairs=${2:-"48000:48000 48000:48005 48000:48000.5"}
else
    pairs=${2:-"48000:48000 48000:48005"}
    [[ "$pairs" =~ \. ]] && { echo "drift: jackd takes whole rates only; fractional rates need DRIFT_CLOCKS=paced" >&2; exit 1; }
fi
period=${3:-128}
png=${DRIFT_PNG:-$bench_root/docs/drift-$clocks.png}
corvane_probe="$build/probe/corvane-probe"
engines="$build/bench/corvane_drift_engines"

if [[ "$clocks" == paced ]]; then
    require python3 gnuplot
    [[ -x "$engines" ]] || { echo "drift: no $engines (build corvane_drift_engines first)" >&2; exit 1; }
else
    require jackd jack_lsp timeout python3 Xvfb gnuplot
    for binary in "$app" "$probe" "$corvane_probe" "$seeder"; do
        [[ -x "$binary" ]] || { echo "drift: no $binary (build Corvane, corvane_jack_probe, corvane_probe and corvane_seed_session first)" >&2; exit 1; }
    done
fi

# seed HOME RATE OUT_PORT LISTEN_PORT PROBE_PORT: one route to the peer, one to a probe, one in.
seed() {
    run_seeder "$1" --device JACK system "$2" "$period" \
        --output 1 Peer 0 127.0.0.1 "$3" --output 2 Probe 0 127.0.0.1 "$5" --input 3 Peer "$4" 0
}

# start_side NAME RATE: a jackd on the dummy backend; its PID goes to the cleanup list.
start_side() {
    start_jackd "$1" "$2" "$period"
    extra_pids+=("$started_pid")
}

# start_corvane NAME HOME: Corvane on server NAME; waits until its input is connected.
start_corvane() {
    HOME="$2" JACK_DEFAULT_SERVER="$1" "$app" >"$work/corvane-$1.log" 2>&1 &
    extra_pids=("$!" "${extra_pids[@]}") # apps stop before their servers
    JACK_DEFAULT_SERVER="$1" wait_for 30 port_is_connected Corvane:in_1 || {
        cat "$work/corvane-$1.log" >&2
        echo "drift: Corvane on $1 never became active" >&2
        exit 1
    }
}

# analyse.py TAGS SENDER_TAGS RATE PERIOD NAME PROBE_JSON DATA INDEX LANE PPM: one direction, from
# the tags the receiving side recorded and the far side's cycle times. Appends the delay curve
# and the glitches to DATA for gnuplot (two data sets per direction) and prints the figures.
cat >"$work/analyse.py" <<'PY'
import json, sys
tags, sender_tags, rate, period, name, probe_json, data, index, lane, ppm = (sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
                                                                          sys.argv[6], sys.argv[7], int(sys.argv[8]), int(sys.argv[9]), float(sys.argv[10]))
def load(path):
    rows = [l.split() for l in open(path)]
    return [int(r[0]) for r in rows], [int(r[1]) * 1e-6 for r in rows]
blocks, times = load(tags)          # what this side played, and when
_, sent_times = load(sender_tags)   # when the far side's cycle k ran (and fed block k)
played = [(j, k) for j, k in enumerate(blocks) if 0 <= k < len(sent_times)]
if not played:
    # Keep gnuplot's data sets in step: two per direction, each with a line off the plot.
    open(data, "a").write("%d %d -1 0\n\n\n%d %d -1 none\n\n\n" % (index, lane, index, lane))
    print("  %s: nothing arrived" % name); sys.exit()
first_j, first_k = played[0]
last_j = played[-1][0]
# Block k left the far side in its cycle k and played here in cycle j: the delay in wall-clock
# time from the two servers' own cycle times, against the first block's.
base = times[first_j] - sent_times[first_k]
def delay_ms(j, k):
    return 1000.0 * (times[j] - sent_times[k] - base)
underruns = skipped = 0
events, delays = [], []
prev = None
out = open(data, "a")
for j in range(first_j, last_j + 1):
    k = blocks[j]
    t = times[j] - times[first_j]
    if k == -1:
        underruns += 1
        events.append((t, "underrun"))
        continue
    if k < 0 or k >= len(sent_times):
        continue
    if prev is not None and k > prev + 1:
        skipped += k - prev - 1
        events.append((t, "skip"))
    prev = k
    d = delay_ms(j, k)
    delays.append(d)
    out.write("%d %d %.4f %.4f\n" % (index, lane, t, d))
out.write("\n\n%d %d -1 none\n" % (index, lane))
for t, kind in events:
    out.write("%d %d %.4f %s\n" % (index, lane, t, kind))
out.write("\n\n")
garbled = sum(1 for j in range(first_j, last_j) if blocks[j] == -2)
span = times[last_j] - times[first_j]
skips = sum(1 for _, kind in events if kind == "skip")
glitches = len(events)
# Every block the far side sent is played once, skipped, or still waiting; every cycle here
# played a block or an underrun. So skipped - underruns is how many more blocks the far side
# made than this side used: its clock against ours, as the ring sees it.
net = skipped - underruns
try:
    p = json.load(open(probe_json))["senders"][0]["streams"][0]
    probe = "%+.0f ± %.0f ppm" % (p["drift_ppm"], p["drift_uncertainty_ppm"])
except Exception:
    probe = "n/a"
print("  %s: %.1f s, %d underruns, %d skips (%d blocks), %d garbled; one glitch every %s s; added delay %.2f to %.2f ms, %.2f ms at the end;"
      % (name, span, underruns, skips, skipped, garbled, ("%.1f" % (span / glitches)) if glitches else "-", min(delays), max(delays), delays[-1]))
print("    skipped - underrun blocks = %+d, i.e. the sender %+.0f ppm against this side (nominal %+.1f ppm, %+.1f blocks); sender against the system clock (corvane-probe): %s"
      % (net, net * period / rate / span * 1e6 if span > 0 else 0.0, ppm, ppm * 1e-6 * span * rate / period, probe))
times_text = ", ".join("%.1f %s" % (t, kind) for t, kind in events[:10])
print("    glitches at (s): %s%s" % (times_text or "none", " ..." if len(events) > 10 else ""))
PY

if [[ "$clocks" == paced ]]; then
    echo "Corvane between two clocks: two engines on paced clocks (corvane_drift_engines), period $period, ${seconds} s per pair"
else
    start_display
    echo "Corvane between two clocks: two JACK dummy servers, period $period, ${seconds} s per pair, jackd $jackd_args"
fi
machine
data="$work/drift.dat"
: >"$data"
plots=()
index=0

for pair in $pairs; do
    rate_a=${pair%:*} rate_b=${pair#*:}
    a="corvane_drift_$$_a$index" b="corvane_drift_$$_b$index"
    port_a=$((47400 + 10 * index)) port_b=$((47401 + 10 * index)) probe_a=$((47402 + 10 * index)) probe_b=$((47403 + 10 * index))
    load_before=$(cut -d' ' -f1 /proc/loadavg)

    if [[ "$clocks" == paced ]]; then
        : >"$work/probe-$a.json"
        : >"$work/probe-$b.json"
        ${DRIFT_TASKSET:+taskset -c "$DRIFT_TASKSET"} "$engines" --rate-a "$rate_a" --rate-b "$rate_b" --period "$period" --seconds "$seconds" \
            --out-a "$work/tags-$a" --out-b "$work/tags-$b" >"$work/tags-$a.log" 2>&1 || { cat "$work/tags-$a.log" >&2; exit 1; }
        echo "(same run)" >"$work/tags-$b.log"
    else
        extra_pids=()

        start_side "$a" "$rate_a"
        start_side "$b" "$rate_b"
        seed "$work/home-$a" "$rate_a" "$port_b" "$port_a" "$probe_a"
        seed "$work/home-$b" "$rate_b" "$port_a" "$port_b" "$probe_b"
        start_corvane "$a" "$work/home-$a"
        start_corvane "$b" "$work/home-$b"

        "$corvane_probe" listen "$probe_a" --seconds "$((seconds + 5))" --json >"$work/probe-$a.json" 2>/dev/null &
        probe_pid_a=$!
        "$corvane_probe" listen "$probe_b" --seconds "$((seconds + 5))" --json >"$work/probe-$b.json" 2>/dev/null &
        probe_pid_b=$!

        "$probe" tags --server "$a" --feed Corvane:in_1 --record Corvane:out_1 --out "$work/tags-$a" --seconds "$seconds" >"$work/tags-$a.log" 2>&1 &
        tags_a=$!
        "$probe" tags --server "$b" --feed Corvane:in_1 --record Corvane:out_1 --out "$work/tags-$b" --seconds "$seconds" >"$work/tags-$b.log" 2>&1 &
        tags_b=$!
        wait "$tags_a" || { cat "$work/tags-$a.log" >&2; exit 1; }
        wait "$tags_b" || { cat "$work/tags-$b.log" >&2; exit 1; }
        wait "$probe_pid_a" "$probe_pid_b" || true
    fi
    load_after=$(cut -d' ' -f1 /proc/loadavg)

    printf '\n%s Hz (A) and %s Hz (B): %.1f ppm apart; load %s at the start, %s at the end\n' "$rate_a" "$rate_b" \
        "$(awk -v a="$rate_a" -v b="$rate_b" 'BEGIN { print (b - a) / a * 1e6 }')" "$load_before" "$load_after"
    printf '  clocks: A %s; B %s\n' "$(cat "$work/tags-$a.log")" "$(cat "$work/tags-$b.log")"

    # Per direction: the receiving side's recording of the sending side's blocks.
    ppm_ab=$(awk -v a="$rate_a" -v b="$rate_b" 'BEGIN { print (a - b) / b * 1e6 }')
    ppm_ba=$(awk -v a="$rate_a" -v b="$rate_b" 'BEGIN { print (b - a) / a * 1e6 }')
    python3 "$work/analyse.py" "$work/tags-$b" "$work/tags-$a" "$rate_b" "$period" "A to B" "$work/probe-$a.json" "$data" "$index" 0 "$ppm_ab"
    python3 "$work/analyse.py" "$work/tags-$a" "$work/tags-$b" "$rate_a" "$period" "B to A" "$work/probe-$b.json" "$data" "$index" 1 "$ppm_ba"

    plots+=("$rate_a:$rate_b")
    for pid in "${extra_pids[@]}"; do stop "$pid" INT 15; done
    extra_pids=()
    index=$((index + 1))
done

# The figure: one panel per pair, added delay of both directions over time, glitches marked.
{
    echo "set terminal pngcairo size 1000,$((360 * ${#plots[@]} + 60)) font 'DejaVu Sans,10'"
    echo "set output '$png'"
    echo "set multiplot layout ${#plots[@]},1 title 'Corvane between two clocks: added delay and glitches over time (period $period)'"
    echo "set xlabel 'seconds'; set ylabel 'added delay (ms)'; set grid; set key below horizontal; set xrange [0:*]"
    i=0
    for p in "${plots[@]}"; do
        ra=${p%:*} rb=${p#*:}
        ppm=$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.1f", (b - a) / a * 1e6 }')
        echo "set title 'A at $ra Hz, B at $rb Hz ($ppm ppm)'"
        echo "plot '$data' index $((4 * i)) using 3:4 with steps lw 1.5 lc rgb '#1f77b4' title 'A to B: added delay', \\"
        echo "     '$data' index $((4 * i + 2)) using 3:4 with steps lw 1.5 lc rgb '#d62728' title 'B to A: added delay', \\"
        echo "     '$data' index $((4 * i + 1)) using (stringcolumn(4) eq 'underrun' ? \$3 : 1/0):(0) with points pt 9 ps 1.6 lc rgb '#1f77b4' title 'A to B: underrun', \\"
        echo "     '$data' index $((4 * i + 1)) using (stringcolumn(4) eq 'skip' ? \$3 : 1/0):(0) with points pt 7 ps 1.2 lc rgb '#1f77b4' title 'A to B: skip', \\"
        echo "     '$data' index $((4 * i + 3)) using (stringcolumn(4) eq 'underrun' ? \$3 : 1/0):(0) with points pt 11 ps 1.6 lc rgb '#d62728' title 'B to A: underrun', \\"
        echo "     '$data' index $((4 * i + 3)) using (stringcolumn(4) eq 'skip' ? \$3 : 1/0):(0) with points pt 6 ps 1.2 lc rgb '#d62728' title 'B to A: skip'"
        i=$((i + 1))
    done
    echo "unset multiplot"
} >"$work/drift.gp"
gnuplot "$work/drift.gp"
echo
echo "figure: $png"
