#!/usr/bin/env bash
# How many route pairs Corvane carries on one machine.
#
# On a private JACK dummy server at 48 kHz / 64 frames, Corvane runs N output routes (all from
# input 1) to N input routes on 127.0.0.1 (all into output 1), for each N in turn, SECONDS each.
# The JACK probe (tests/jack_client) feeds input 1 with a constant level and checks every block
# of output 1 against the exact sum of N streams, counts the server's xruns and samples its DSP
# load. Corvane runs in a network namespace of its own when the machine allows it, so the
# namespace's UDP counters (/proc/net/snmp) are its traffic alone: datagrams sent, received and
# lost (sent but never delivered, or refused by the sender's socket).
#
# Printed per N: xruns (all, and those jackd put on a client for not finishing its cycle), DSP
# load (mean and max), blocks where some stream was missing (a datagram lost or late),
# datagrams sent / received / lost (and how many of those a full socket buffer dropped), and
# Corvane's resident memory; first Corvane's resident
# memory idle (no routes) and the xruns of the server with nothing to do. The largest N with
# no xrun and no lost datagram is printed last.
#
#   bench/scale.sh [SECONDS=60] [COUNTS="16 32 64 128 256"]
#
# CORVANE_BUILD_DIR: see bench/common.sh; JACKD_ARGS here defaults to "-R" (real time where
# allowed, asynchronous). Needs the Corvane and corvane_jack_probe targets built.
set -euo pipefail
# JACK's default asynchronous mode: jackd then names a client that has not finished its cycle
# in time (in synchronous mode a late graph only shows as a late driver).
JACKD_ARGS=${JACKD_ARGS:--R}
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
counts=${2:-"16 32 64 128 256"}
period=64
first_port=48100

require jackd jack_lsp jack_connect timeout python3 Xvfb
[[ -x "$app" ]] || { echo "scale: no corvane binary at $app (build the Corvane target first)" >&2; exit 1; }
[[ -x "$probe" ]] || { echo "scale: no probe at $probe (build the corvane_jack_probe target first)" >&2; exit 1; }

# A namespace of Corvane's own, for exact datagram counts.
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null && ip netns add "corvane_scale_$$" 2>/dev/null; then
    netns="corvane_scale_$$"
    ip -n "$netns" link set lo up
    counting="UDP counters of a private network namespace"
else
    counting="no network namespace here (needs root): datagram counts not measured"
fi

# "OutDatagrams InDatagrams SndbufErrors InErrors" of the namespace. Lost: sent but never
# received (dropped anywhere on the way, socket buffers and the loopback backlog alike), plus
# sends the socket refused (the app numbers those too, so its peer counts them lost).
udp_counters() {
    [[ -n "$netns" ]] || { echo "0 0 0 0"; return; }
    ip netns exec "$netns" cat /proc/net/snmp | awk '
        $1 == "Udp:" && $2 == "InDatagrams" { for (i = 2; i <= NF; i++) name[i] = $i; next }
        $1 == "Udp:" { for (i = 2; i <= NF; i++) v[name[i]] = $i }
        END { print v["OutDatagrams"] + 0, v["InDatagrams"] + 0, v["SndbufErrors"] + 0, v["InErrors"] + 0 }'
}

# run_probe N LEVEL_SECONDS: the probe's key=value line
run_probe() {
    timeout -k 10 $(($2 + 60)) "$probe" dc --server "$JACK_DEFAULT_SERVER" --feed Corvane:in_1 --record Corvane:out_1 \
        --level 0.25 --expect "$1" --seconds "$2" --warmup 2
}

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

start_display
echo "Corvane route pairs on loopback, JACK dummy 48 kHz / $period frames, ${seconds} s per count, jackd $jackd_args"
machine
echo "datagrams: $counting"

start_server "corvane_scale_$$" "$period"

# Idle: no routes. Its xruns are the server's own baseline.
client_xruns_since() { # client_xruns_since LINE: lines of the server's log after LINE that name a late client
    tail -n +"$(($1 + 1))" "$work/jackd-$JACK_DEFAULT_SERVER.log" | grep -c "was not finished" || true
}

seed_session "$work/home-idle" "$period" 0 "$first_port"
start_app "$work/home-idle" "$work/corvane-idle.log"
sleep 3
idle_rss=$(rss_kb "$app_pid")
log_lines=$(wc -l <"$work/jackd-$JACK_DEFAULT_SERVER.log")
line=$(run_probe 0 "$seconds")
echo "idle (no routes): Corvane resident memory $((idle_rss / 1024)) MiB; server, idle Corvane and probe: xruns=$(field xruns "$line")" \
    "client_xruns=$(client_xruns_since "$log_lines") dsp_load_mean=$(field dsp_load_mean "$line")% max=$(field dsp_load_max "$line")%"
stop_app

best="" best_client=""
printf '\n%6s %6s %11s %9s %9s %10s %10s %10s %8s %11s %9s\n' N xruns client_xrun dsp_mean dsp_max bad_blocks sent received lost sock_drops rss_MiB
for n in $counts; do
    seed_session "$work/home-$n" "$period" "$n" "$first_port"
    start_app "$work/home-$n" "$work/corvane-$n.log"
    log_lines=$(wc -l <"$work/jackd-$JACK_DEFAULT_SERVER.log")

    # Count datagrams between two quiet moments: with no input connected Corvane sends nothing,
    # so nothing is in flight when the counters are read. The probe's connection starts the
    # streams; its exit ends them.
    disconnect system:capture_1 Corvane:in_1
    disconnect system:capture_2 Corvane:in_2
    sleep 0.5
    read -r out0 in0 snd0 err0 < <(udp_counters)
    line=$(run_probe "$n" "$seconds") || line="failed=1"
    rss=$(rss_kb "$app_pid")
    sleep 0.5
    read -r out1 in1 snd1 err1 < <(udp_counters)
    stop_app

    # The dummy driver reports every late wake-up of its own thread as an xrun; jackd names a
    # client only when that client had not finished its cycle in time.
    if [[ "$line" == *failed=1* || "$line" == *stalled=1* ]]; then
        printf '%6d  the server stopped running its clients; larger N not tried\n' "$n"
        break
    fi

    client_xruns=$(client_xruns_since "$log_lines")
    sent=$((out1 - out0)) received=$((in1 - in0))
    lost=$((sent - received + snd1 - snd0))
    drops=$((err1 - err0))
    xruns=$(field xruns "$line")
    bad=$(field bad_blocks "$line")
    [[ -n "$netns" ]] || { sent="-" received="-" lost="-" drops="-"; }
    printf '%6d %6s %11s %8s%% %8s%% %10s %10s %10s %8s %11s %9d\n' "$n" "$xruns" "$client_xruns" "$(field dsp_load_mean "$line")" \
        "$(field dsp_load_max "$line")" "$bad" "$sent" "$received" "$lost" "$drops" "$((rss / 1024))"
    if [[ "$lost" == 0 || "$lost" == "-" ]]; then
        [[ "$xruns" == 0 ]] && best=$n
        [[ "$client_xruns" == 0 ]] && best_client=$n
    fi
done

stop_server
echo
echo "largest N with no xrun and no lost datagram over ${seconds} s: ${best:-none of $counts}"
echo "largest N with no lost datagram and no xrun that jackd put on a client: ${best_client:-none of $counts}"
