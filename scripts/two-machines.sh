#!/usr/bin/env bash
# Takes docs/two-machines.png: the quick start's two machines side by side. Machine A and
# machine B are two network namespaces (10.201.0.1 and 10.201.0.2, joined by a veth pair), each
# with its own JACK dummy server at 48 kHz and its own Corvane, both windows on one private Xvfb
# display. Each sends its "In 1" to the other's port 58001 and plays what arrives on its own
# port 58001 on "Out 1" (the routes the quick start makes, seeded here), with a test tone on
# each side's input, so every row meter moves and both status lines count. Each window is
# captured on its own and shown under a caption with its machine and address.
#   bash scripts/two-machines.sh [OUTPUT=docs/two-machines.png]
# Needs root (network namespaces). Build the app and the session seeder first
# (cmake --build build --target Corvane corvane_seed_session).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$root/docs/two-machines.png}
unset DISPLAY
JACKD_ARGS="--no-realtime"
source "$root/bench/common.sh"

require Xvfb jackd jack_simple_client jack_connect jack_lsp xdotool import convert identify ip
[[ $(id -u) -eq 0 ]] || { echo "two-machines: network namespaces need root" >&2; exit 1; }
[[ -x "$app" ]] || { echo "two-machines: no corvane binary at $app (build the Corvane target first)" >&2; exit 1; }
[[ -x "$seeder" ]] || { echo "two-machines: no $seeder (build the corvane_seed_session target first)" >&2; exit 1; }

width=1040 height=720 gap=24 margin=24 background='#0B0C10'
port=58001
ns_a="corvane_shot_$$_a" ns_b="corvane_shot_$$_b"
address_a=10.201.0.1 address_b=10.201.0.2
app_pids=() server_pids=()

cleanup() {
    local pid
    for pid in "${app_pids[@]}"; do stop "$pid" INT 15; done
    for pid in "${server_pids[@]}"; do stop "$pid" TERM 15; done
    ip netns delete "$ns_a" 2>/dev/null || true
    ip netns delete "$ns_b" 2>/dev/null || true
    bench_cleanup
}
trap cleanup EXIT

# The display holds both windows side by side (each window is captured on its own).
Xvfb -displayfd 3 -screen 0 $((2 * width + 3 * gap))x$((height + 2 * gap))x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
wait_for 5 test -s "$work/display" || { echo "two-machines: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# Two machines: a network namespace each, joined by a veth pair.
veth_a="cvs$(($$ % 100000))a" veth_b="cvs$(($$ % 100000))b"
ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add "$veth_a" type veth peer name "$veth_b"
ip link set "$veth_a" netns "$ns_a"
ip link set "$veth_b" netns "$ns_b"
ip -n "$ns_a" addr add "$address_a/30" dev "$veth_a"
ip -n "$ns_b" addr add "$address_b/30" dev "$veth_b"
for ns in "$ns_a" "$ns_b"; do
    ip -n "$ns" link set lo up
done
ip -n "$ns_a" link set "$veth_a" up
ip -n "$ns_b" link set "$veth_b" up

# machine NAME NAMESPACE PEER_NAME PEER_ADDRESS: its JACK server, its session (the quick
# start's two routes), Corvane in its namespace, and a test tone on Corvane's first input.
machine() {
    local name=$1 ns=$2 peer=$3 peer_address=$4
    local server="corvane_shot_$$_$name" home="$work/home-$name"
    export JACK_DEFAULT_SERVER=$server
    start_jackd "$server" 48000 256
    server_pids+=("$started_pid")

    run_seeder "$home" --device JACK system 48000 256 \
        --output 1 "To $peer" 0 "$peer_address" "$port" \
        --input 2 "From $peer" "$port" 0

    HOME="$home" ip netns exec "$ns" "$app" >"$work/app-$name.log" 2>&1 &
    app_pids+=($!)
    # One app opens its JACK client at a time (two at once can take each other's socket).
    wait_for 30 client_opened Corvane && sleep 1
    wait_for 30 port_is_connected Corvane:in_1 || {
        cat "$work/app-$name.log" >&2
        echo "two-machines: Corvane on machine $name never became active" >&2
        exit 1
    }

    jack_simple_client >"$work/tone-$name.log" 2>&1 &
    extra_pids+=($!)
    wait_for 10 has_port jack_simple_client:output1 || { cat "$work/tone-$name.log" >&2; echo "two-machines: no tone on $name" >&2; exit 1; }
    connect jack_simple_client:output1 Corvane:in_1
}

window_of() { # window_of PID: the visible window titled Corvane of that process
    local window=""
    wait_for 20 xdotool search --all --onlyvisible --pid "$1" --name '^Corvane$'
    window=$(xdotool search --all --onlyvisible --pid "$1" --name '^Corvane$' | head -1)
    [[ -n "$window" ]] || { echo "two-machines: no window of process $1" >&2; exit 1; }
    echo "$window"
}

machine A "$ns_a" B "$address_b"
machine B "$ns_b" A "$address_a"

# `ip netns exec` runs the app as its child: find the app's own process for its window.
app_pid_in() { pgrep -P "$1" -x corvane || echo "$1"; }
window_a=$(window_of "$(app_pid_in "${app_pids[0]}")")
window_b=$(window_of "$(app_pid_in "${app_pids[1]}")")
xdotool windowmove --sync "$window_a" "$gap" "$gap"
xdotool windowmove --sync "$window_b" $((width + 2 * gap)) "$gap"

sleep 4 # meters and counters settle
import -window "$window_a" "$work/a.png"
import -window "$window_b" "$work/b.png"
mkdir -p "$(dirname "$output")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
framed() { # framed SHOT CAPTION: the window on the background, its caption above it
    convert "$1" -bordercolor "$background" -border "$margin" \
        -background "$background" -gravity north -splice 0x28 \
        -font "$font" -pointsize 20 -fill '#E7E9EE' -annotate +0+14 "$2" "$3"
}
framed "$work/a.png" "Machine A  ·  $address_a" "$work/a-framed.png"
framed "$work/b.png" "Machine B  ·  $address_b" "$work/b-framed.png"
convert "$work/a-framed.png" "$work/b-framed.png" +append -strip -define png:compression-level=9 "$output"
echo "two-machines: $output ($(identify -format '%wx%h' "$output"), $(($(stat -c %s "$output") / 1024)) kB)"
