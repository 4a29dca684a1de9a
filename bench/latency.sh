#!/usr/bin/env bash
# Round-trip latency through Corvane, measured with jack_iodelay, against a direct loop.
#
# For each stack and period, a private server at 48 kHz runs:
#   1. a direct loop: on jackd jack_delay:out -> jack_delay:in (the server's own one-period
#      feedback); on PipeWire, where a node cannot loop onto itself, through a zero-delay
#      pass-through client (the probe's "thru");
#   2. the Corvane loop: jack_delay:out -> Corvane's input 1, Corvane's output route sends input
#      1 to 127.0.0.1, its input route listens there and plays into output 1, Corvane's output 1
#      -> jack_delay:in. On pipewire-alsa Corvane's device is JUCE's ALSA device, whose streams
#      PipeWire shows as the JACK clients "ALSA Capture" and "ALSA Playback".
# Each loop is measured for SECONDS. Printed per loop: the median of jack_iodelay's trusted
# readings, their minimum and maximum, how many distinct values (to a tenth of a frame) there
# were and when the first change came; then what Corvane adds, in frames and in periods.
#
#   bench/latency.sh [SECONDS=60] [PERIODS="64 128"] [STACKS=jackd-sync]
#
# STACKS: any of jackd-sync, jackd-async, pipewire-jack, pipewire-alsa (bench/common.sh).
# CORVANE_BUILD_DIR and JACKD_ARGS: see bench/common.sh.
set -euo pipefail
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
periods=${2:-"64 128"}
stacks=${3:-jackd-sync}
port=47311

require jackd jack_iodelay jack_lsp jack_connect jack_disconnect stdbuf timeout python3 Xvfb
[[ -x "$app" ]] || { echo "latency: no corvane binary at $app (build the Corvane target first)" >&2; exit 1; }

delay_pid=""
measure() { # measure LOG: jack_iodelay for $seconds; the caller wires it, then waits
    stdbuf -oL timeout -s INT "$seconds" jack_iodelay >"$1" 2>&1 &
    delay_pid=$!
    extra_pids=("$delay_pid")
    wait_for 10 client_opened jack_delay && sleep 0.5
    wait_for 10 has_port jack_delay:out || { echo "latency: jack_iodelay did not start" >&2; exit 1; }
}

# summarise LOG: prints "median min max distinct first_change_s readings without_signal
# percent_at_median" over the
# readings jack_iodelay trusts.
summarise() {
    python3 - "$1" "$seconds" <<'PY'
import re, statistics, sys
text = open(sys.argv[1], errors="replace").read()
lost = text.count("Signal below threshold")
lines = text.splitlines()
values = []
for i, line in enumerate(lines):
    m = re.match(r"\s*([0-9.]+) frames .* total roundtrip latency", line)
    # jack_iodelay marks a reading it does not trust with "Inv" two lines further down.
    if m and not any("Inv" in l for l in lines[i + 1 : i + 3]):
        values.append(float(m.group(1)))
if not values:
    print("nan nan nan 0 - 0", lost, 0)
    sys.exit()
rounded = [round(v, 1) for v in values]
first = next((i for i, r in enumerate(rounded) if r != rounded[0]), None)
first_s = "-" if first is None else "%.1f" % (first * float(sys.argv[2]) / len(values))
median = statistics.median(values)
at_median = 100.0 * sum(1 for r in rounded if abs(r - median) < 0.5) / len(values)
print("%.3f %.3f %.3f %d %s %d %d %.0f" % (median, min(values), max(values), len(set(rounded)), first_s, len(values), lost, at_median))
PY
}

# shares LOG DIRECT PERIOD: how the readings of the Corvane loop split over the periods added
# to the direct loop's median (rounded to whole periods), e.g. "+1: 97 %, +2: 3 %".
shares() {
    python3 - "$@" <<'PY'
import collections, re, sys
text = open(sys.argv[1], errors="replace").read().splitlines()
direct, period = float(sys.argv[2]), float(sys.argv[3])
counts = collections.Counter()
for i, line in enumerate(text):
    m = re.match(r"\s*([0-9.]+) frames .* total roundtrip latency", line)
    if m and not any("Inv" in l for l in text[i + 1 : i + 3]):
        counts[round((float(m.group(1)) - direct) / period)] += 1
total = sum(counts.values())
print(", ".join("+%d: %.0f %%" % (k, 100.0 * v / total) for k, v in sorted(counts.items())) if total else "no readings")
PY
}

start_display
machine

for stack_name in $stacks; do
set_stack "$stack_name"
echo
echo "== $stack: Corvane round-trip latency, jack_iodelay, 48 kHz, ${seconds} s per loop, $(describe_stack)"

for period in $periods; do
    start_server "corvane_latency_$$_$period" "$period"
    echo "load at the start of period $period: $(cut -d' ' -f1-3 /proc/loadavg)"

    # 1. Direct loop.
    measure "$work/direct-$period.log"
    if on_pipewire; then
        "$probe" thru --server default --client corvane_thru >"$work/thru.log" 2>&1 &
        thru_pid=$!
        extra_pids+=("$thru_pid")
        wait_for 10 has_port corvane_thru:in || { echo "latency: the pass-through client did not start" >&2; exit 1; }
        connect jack_delay:out corvane_thru:in
        connect corvane_thru:out jack_delay:in
    else
        connect jack_delay:out jack_delay:in
    fi
    xruns_before=$(server_xruns)
    wait "$delay_pid" || true
    d_xruns=$(($(server_xruns) - xruns_before))
    on_pipewire && stop "$thru_pid" INT 5
    read -r d_med d_min d_max d_distinct d_first d_n d_lost d_share < <(summarise "$work/direct-$period.log")

    # 2. Through Corvane.
    seed_session "$work/home-$period" "$period" 1 "$port"
    start_app "$work/home-$period" "$work/corvane-$period.log"
    wait_for 10 port_is_connected "$app_out_port" || true

    measure "$work/corvane-loop-$period.log"
    # Corvane's input hears jack_delay alone (not the dummy capture, PipeWire's monitor of
    # the sink Corvane plays into, or the source WirePlumber linked).
    connect jack_delay:out "$app_in_port"
    timeout 5 jack_lsp -c "$app_in_port" | tail -n +2 | sed 's/^ *//' | while read -r other; do
        [[ "$other" == jack_delay:out ]] || disconnect "$other" "$app_in_port"
    done
    connect "$app_out_port" jack_delay:in
    xruns_before=$(server_xruns)
    wait "$delay_pid" || true
    c_xruns=$(($(server_xruns) - xruns_before))
    read -r c_med c_min c_max c_distinct c_first c_n c_lost c_share < <(summarise "$work/corvane-loop-$period.log")

    stop_app
    stop_server

    printf '\n%s, period %d frames (%s ms)\n' "$stack" "$period" "$(awk -v p="$period" 'BEGIN { printf "%.3f", p / 48 }')"
    printf '  direct loop:   median %s frames (min %s, max %s, %s %% of readings at the median), %s distinct, first change at %s s, %s readings, %s without signal; device xruns %s\n' \
        "$d_med" "$d_min" "$d_max" "$d_share" "$d_distinct" "$d_first" "$d_n" "$d_lost" "$d_xruns"
    printf '  Corvane loop:  median %s frames (min %s, max %s, %s %% of readings at the median), %s distinct, first change at %s s, %s readings, %s without signal; device xruns %s\n' \
        "$c_med" "$c_min" "$c_max" "$c_share" "$c_distinct" "$c_first" "$c_n" "$c_lost" "$c_xruns"
    awk -v c="$c_med" -v d="$d_med" -v cmin="$c_min" -v cmax="$c_max" -v p="$period" 'BEGIN {
        if (c == "nan" || d == "nan") { print "  added by Corvane: not measured"; exit }
        printf "  added by Corvane: %.1f frames = %.2f periods (median); %.2f to %.2f periods over the run\n", c - d, (c - d) / p, (cmin - d) / p, (cmax - d) / p
    }'
    [[ "$d_med" != nan ]] && echo "  readings by periods added: $(shares "$work/corvane-loop-$period.log" "$d_med" "$period")"
done
done
