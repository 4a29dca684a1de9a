#!/usr/bin/env bash
# corvane-headless beside the app, on the same private JACK dummy server in the same run.
#
# Part 1, per route pair: for each N, the app and then corvane-headless run the same session of
# N loopback route pairs on 127.0.0.1 (output i from input 1 to port FIRST+i, input i from that
# port into output 1) at 48 kHz / 128 frames, SECONDS each, while the JACK probe feeds input 1 a
# constant level and checks every block of output 1 against the sum of N streams. Printed per
# program and N: processor time (user + system, % of one core, over the probe's window),
# resident memory, both per route pair above the program's own idle figure (no routes), and the
# probe's bad blocks and the server's xruns. The idle figures come first.
#
# Part 2, memory under route edits: corvane-headless with EDIT_PAIRS route pairs for
# EDIT_SECONDS; every 10 s the session file is rewritten with a route edit (ports moved, a
# route removed or added again, in turn) and the runner gets SIGHUP. Its resident memory is
# sampled every 10 s; printed: the first and last samples, the largest, and the growth per
# minute fitted over the second half.
#
#   bench/headless.sh [SECONDS=20] [COUNTS="16 64"] [EDIT_SECONDS=600] [EDIT_PAIRS=16]
#
# CORVANE_BUILD_DIR: see bench/common.sh. Needs the Corvane, corvane_headless,
# corvane_jack_probe and corvane_seed_session targets built.
set -euo pipefail
JACKD_ARGS=${JACKD_ARGS:--R}
source "$(dirname "$0")/common.sh"

seconds=${1:-20}
counts=${2:-"16 64"}
edit_seconds=${3:-600}
edit_pairs=${4:-16}
period=128
first_port=48400
headless="$build/headless/corvane-headless"

require jackd jack_lsp jack_connect timeout Xvfb
for binary in "$app" "$headless" "$probe" "$seeder"; do
    [[ -x "$binary" ]] || { echo "headless: no $binary (build Corvane, corvane_headless, corvane_jack_probe, corvane_seed_session)" >&2; exit 1; }
done

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

start_headless() { # start_headless SESSION LOG: corvane-headless without a display
    env -u DISPLAY "$headless" --interval 0 "$1" >"$2" 2>&1 &
    app_pid=$!
    wait_for 30 client_opened Corvane && sleep 1
    wait_for 30 port_is_connected "$app_in_port" || {
        cat "$2" >&2
        echo "headless: the runner's ports never became active" >&2
        exit 1
    }
}

# measure PROGRAM N: starts the program on the session of N pairs, runs the probe; sets m_cpu
# (percent of one core), m_rss (KiB), m_bad (bad blocks) and m_xruns. In this shell, not a
# subshell, so the cleanup on exit knows the program's PID.
measure() {
    local program=$1 n=$2 home="$work/home-$1-$2" line t0 t1 c0 c1 rss
    seed_session "$home" "$period" "$n" "$first_port"
    if [[ "$program" == app ]]; then
        start_app "$home" "$work/$program-$n.log"
    else
        start_headless "$home/.config/Corvane/session.json" "$work/$program-$n.log"
    fi
    disconnect system:capture_1 Corvane:in_1
    disconnect system:capture_2 Corvane:in_2
    sleep 0.5
    c0=$(cpu_ticks "$app_pid") t0=$(date +%s.%N)
    line=$(timeout -k 10 $((seconds + 60)) "$probe" dc --server "$JACK_DEFAULT_SERVER" --feed Corvane:in_1 --record Corvane:out_1 \
        --level 0.25 --expect "$n" --seconds "$seconds" --warmup 2) || line="failed=1"
    c1=$(cpu_ticks "$app_pid") t1=$(date +%s.%N)
    rss=$(rss_kb "$app_pid")
    stop_app
    m_cpu=$(awk -v c="$((c1 - c0))" -v k="$ticks" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", 100 * c / k / (b - a) }')
    m_rss=$rss m_bad=$(field bad_blocks "$line") m_xruns=$(field xruns "$line")
}

start_display
echo "corvane-headless beside the app: JACK dummy 48 kHz / $period frames, jackd $jackd_args, ${seconds} s per run, loopback route pairs"
machine
start_server "corvane_headless_bench_$$" "$period"

measure app 0
app_idle_cpu=$m_cpu app_idle_rss=$m_rss
measure headless 0
run_idle_cpu=$m_cpu run_idle_rss=$m_rss
printf '\nidle (no routes):  app cpu %s%%  rss %d KiB   |  headless cpu %s%%  rss %d KiB\n' \
    "$app_idle_cpu" "$app_idle_rss" "$run_idle_cpu" "$run_idle_rss"

printf '\n%4s  %-8s %8s %9s %12s %14s %10s %6s\n' N program cpu_% rss_KiB cpu_%/pair rss_KiB/pair bad_blocks xruns
for n in $counts; do
    for program in app headless; do
        measure "$program" "$n"
        cpu=$m_cpu rss=$m_rss bad=$m_bad xruns=$m_xruns
        if [[ "$program" == app ]]; then idle_cpu=$app_idle_cpu idle_rss=$app_idle_rss; else idle_cpu=$run_idle_cpu idle_rss=$run_idle_rss; fi
        printf '%4d  %-8s %8s %9d %12s %14s %10s %6s\n' "$n" "$program" "$cpu" "$rss" \
            "$(awk -v c="$cpu" -v i="$idle_cpu" -v n="$n" 'BEGIN { printf "%.3f", (c - i) / n }')" \
            "$(awk -v r="$rss" -v i="$idle_rss" -v n="$n" 'BEGIN { printf "%.0f", (r - i) / n }')" "${bad:--}" "${xruns:--}"
    done
done
echo "load after part 1: $(cut -d' ' -f1-3 /proc/loadavg)"

# Part 2: resident memory over a run with route edits by SIGHUP.
[[ "$edit_seconds" -gt 0 ]] || exit 0
printf '\nmemory under route edits: %d route pairs, an edit and SIGHUP every 10 s, %d s\n' "$edit_pairs" "$edit_seconds"
home="$work/home-edits"
session="$home/.config/Corvane/session.json"
seed_session "$home" "$period" "$edit_pairs" "$first_port"
start_headless "$session" "$work/headless-edits.log"
feeder_line="$work/feeder.log"
timeout -k 10 $((edit_seconds + 60)) "$probe" dc --server "$JACK_DEFAULT_SERVER" --feed Corvane:in_1 --record Corvane:out_1 \
    --level 0.25 --seconds "$edit_seconds" --warmup 1 >"$feeder_line" 2>&1 &
extra_pids+=($!)
samples=()
for ((t = 0, step = 0; t < edit_seconds; t += 10, step++)); do
    sleep 10
    # Route edits in turn: every input's port moved up by 1000 and back (outputs follow), the
    # last pair removed, then added again.
    case $((step % 4)) in
        0) seed_session "$home" "$period" "$edit_pairs" $((first_port + 1000)) ;;
        1) seed_session "$home" "$period" "$edit_pairs" "$first_port" ;;
        2) seed_session "$home" "$period" $((edit_pairs - 1)) "$first_port" ;;
        3) seed_session "$home" "$period" "$edit_pairs" "$first_port" ;;
    esac
    kill -HUP "$app_pid"
    samples+=("$(rss_kb "$app_pid")")
done
applied=$(grep -c "applied" "$work/headless-edits.log" || true)
stop_app
printf 'rss KiB every 10 s: %s\n' "${samples[*]}"
printf '%s\n' "${samples[@]}" | awk -v applied="$applied" '
    { v[NR] = $1; if ($1 > max) max = $1 }
    END {
        n = NR; h = int(n / 2) + 1
        for (i = h; i <= n; i++) { x = (i - 1) * 10 / 60; sx += x; sy += v[i]; sxx += x * x; sxy += x * v[i]; m++ }
        slope = (m > 1 && m * sxx - sx * sx != 0) ? (m * sxy - sx * sy) / (m * sxx - sx * sx) : 0
        printf "first %d KiB, last %d KiB, largest %d KiB; growth over the second half %.1f KiB per minute; edits applied %d\n", v[1], v[n], max, slope, applied
    }'
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
