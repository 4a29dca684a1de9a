#!/usr/bin/env bash
# Round-trip latency through Corvane, measured with jack_iodelay, against a direct loop.
#
# For each period, a private JACK dummy server at 48 kHz runs:
#   1. a direct loop: jack_delay:out -> jack_delay:in (the server's own one-period feedback);
#   2. the Corvane loop: jack_delay:out -> Corvane:in_1, Corvane's output route sends input 1 to
#      127.0.0.1, its input route listens there and plays into output 1, Corvane:out_1 ->
#      jack_delay:in.
# Each loop is measured for SECONDS. The figures printed per loop: the readings' median, their
# minimum and maximum, how many distinct values (to a tenth of a frame) there were and when
# the first change came; then what Corvane adds, in frames and in periods.
#
#   bench/latency.sh [SECONDS=60] [PERIODS="64 128"]
#
# Environment: CORVANE_BUILD_DIR (default build/) holds the corvane binary; JACKD_ARGS adds
# options for jackd (default "-R -S": real-time scheduling where allowed, and synchronous mode
# so a late client delays the cycle rather than exposing last cycle's buffers).
# Everything started here is stopped on exit, also on failure or Ctrl-C.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
app="$build/src/corvane"
seconds=${1:-60}
periods=${2:-"64 128"}
jackd_args=${JACKD_ARGS:--R -S}
port=47311

[[ -x "$app" ]] || { echo "latency: no corvane binary at $app (build the Corvane target first)" >&2; exit 1; }
for tool in jackd jack_iodelay jack_lsp jack_connect jack_disconnect stdbuf timeout; do
    command -v "$tool" >/dev/null || { echo "latency: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

export JACK_NO_START_SERVER=1
work=$(mktemp -d /tmp/corvane-latency.XXXXXX)
jackd_pid="" app_pid="" delay_pid="" xvfb_pid=""

stop() { # stop PID SIGNAL SECONDS: signal, wait, then kill
    local pid=$1 sig=$2 grace=$3
    [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
    kill "-$sig" "$pid" 2>/dev/null || true
    for ((i = 0; i < grace * 10; i++)); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    stop "$delay_pid" INT 5
    stop "$app_pid" INT 15
    stop "$jackd_pid" TERM 15
    stop "$xvfb_pid" TERM 5
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -z "${DISPLAY:-}" ]]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -s "$work/display" ]] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$work/display")"
fi

wait_for() { # wait_for SECONDS COMMAND...: until the command succeeds
    local limit=$1
    shift
    for ((i = 0; i < limit * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# JACK tools never get to hang the script: each call has a deadline.
has_port() { timeout 5 jack_lsp | grep -qx "$1"; }
port_is_connected() { timeout 5 jack_lsp -c "$1" | tail -n +2 | grep -q .; }
connect() { timeout 5 jack_connect "$@"; }
disconnect() { timeout 5 jack_disconnect "$@" || true; }
# A JACK client opening while another one opens can hang on this jackd; a client's semaphore
# appears in /dev/shm when it has opened, without asking the server.
client_opened() { compgen -G "/dev/shm/jack_sem.$(id -u)_${JACK_DEFAULT_SERVER}_$1" >/dev/null; }

start_server() { # start_server PERIOD
    export JACK_DEFAULT_SERVER="corvane_latency_$$_$1"
    # shellcheck disable=SC2086
    jackd $jackd_args -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$1" -C 2 -P 2 >"$work/jackd-$1.log" 2>&1 &
    jackd_pid=$!
    wait_for 10 test -S "/dev/shm/jack_${JACK_DEFAULT_SERVER}_$(id -u)_0" || { cat "$work/jackd-$1.log" >&2; echo "latency: jackd did not start" >&2; exit 1; }
}

measure() { # measure LOG: jack_iodelay for $seconds, after connect_loop has wired it
    stdbuf -oL timeout -s INT "$seconds" jack_iodelay >"$1" 2>&1 &
    delay_pid=$!
    wait_for 10 client_opened jack_delay && sleep 0.5
    wait_for 10 has_port jack_delay:out || { echo "latency: jack_iodelay did not start" >&2; exit 1; }
}

seed_session() { # seed_session HOME PERIOD
    mkdir -p "$1/.config/Corvane"
    cat >"$1/.config/Corvane/session.json" <<JSON
{
  "device": "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"system\" audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"$2\"/>\r\n",
  "routing": {
    "outputs": [ { "id": "1a7e0c1a7e0c1a7e0c1a7e0c1a7e0c00", "label": "Loop", "sourceChannel": 0, "destHost": "127.0.0.1", "destPort": $port, "enabled": true } ],
    "inputs": [ { "id": "1a7e0c1a7e0c1a7e0c1a7e0c1a7e0c01", "label": "Loop", "listenPort": $port, "destChannel": 0, "enabled": true } ]
  }
}
JSON
}

# summarise LOG: prints "median min max distinct first_change_s readings without_signal" over the
# readings jack_iodelay trusts.
summarise() {
    python3 - "$1" "$seconds" <<'PY'
import re, statistics, sys
text = open(sys.argv[1], errors="replace").read()
lines = text.splitlines()
values = []
for i, line in enumerate(lines):
    m = re.match(r"\s*([0-9.]+) frames .* total roundtrip latency", line)
    # jack_iodelay marks a reading it does not trust with "Inv" two lines further down.
    if m and not any("Inv" in l for l in lines[i + 1 : i + 3]):
        values.append(float(m.group(1)))
lost = text.count("Signal below threshold")
if not values:
    print("nan nan nan 0 - 0", lost)
    sys.exit()
rounded = [round(v, 1) for v in values]
first = next((i for i, r in enumerate(rounded) if r != rounded[0]), None)
first_s = "-" if first is None else "%.1f" % (first * float(sys.argv[2]) / len(values))
print("%.3f %.3f %.3f %d %s %d %d" % (statistics.median(values), min(values), max(values), len(set(rounded)), first_s, len(values), lost))
PY
}

echo "Corvane round-trip latency, jack_iodelay, JACK dummy 48 kHz, ${seconds} s per loop, jackd $jackd_args"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"

for period in $periods; do
    start_server "$period"

    # 1. Direct loop.
    measure "$work/direct-$period.log"
    connect jack_delay:out jack_delay:in
    wait "$delay_pid" || true
    delay_pid=""
    read -r d_med d_min d_max d_distinct d_first d_n d_lost < <(summarise "$work/direct-$period.log")

    # 2. Through Corvane.
    home="$work/home-$period"
    seed_session "$home" "$period"
    HOME="$home" "$app" >"$work/corvane-$period.log" 2>&1 &
    app_pid=$!
    wait_for 30 client_opened Corvane && sleep 1
    wait_for 30 port_is_connected Corvane:in_1 || { cat "$work/corvane-$period.log" >&2; echo "latency: Corvane's JACK ports never became active" >&2; exit 1; }
    wait_for 10 port_is_connected Corvane:out_1 || true

    measure "$work/corvane-loop-$period.log"
    connect jack_delay:out Corvane:in_1
    disconnect system:capture_1 Corvane:in_1
    connect Corvane:out_1 jack_delay:in
    wait "$delay_pid" || true
    delay_pid=""
    read -r c_med c_min c_max c_distinct c_first c_n c_lost < <(summarise "$work/corvane-loop-$period.log")

    stop "$app_pid" INT 15
    app_pid=""
    stop "$jackd_pid" TERM 15
    jackd_pid=""

    printf '\nperiod %d frames (%.3f ms)\n' "$period" "$(awk -v p="$period" 'BEGIN { print p / 48 }')"
    printf '  direct loop:   median %s frames (min %s, max %s), %s distinct, first change at %s s, %s readings, %s without signal\n' \
        "$d_med" "$d_min" "$d_max" "$d_distinct" "$d_first" "$d_n" "$d_lost"
    printf '  Corvane loop:  median %s frames (min %s, max %s), %s distinct, first change at %s s, %s readings, %s without signal\n' \
        "$c_med" "$c_min" "$c_max" "$c_distinct" "$c_first" "$c_n" "$c_lost"
    awk -v c="$c_med" -v d="$d_med" -v cmin="$c_min" -v cmax="$c_max" -v p="$period" 'BEGIN {
        if (c == "nan" || d == "nan") { print "  added by Corvane: not measured"; exit }
        printf "  added by Corvane: %.1f frames = %.2f periods (median); %.2f to %.2f periods over the run\n", c - d, (c - d) / p, (cmin - d) / p, (cmax - d) / p
    }'
done
