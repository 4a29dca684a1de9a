# Shared by the benchmark scripts (sourced, not run): a private X display, a private JACK dummy
# server, Corvane with a seeded session (written by corvane_seed_session), JACK tools with deadlines, and a cleanup that stops
# everything these started, also on failure or Ctrl-C. Network namespaces, when a script asks
# for one, are removed the same way.
#
# Environment: CORVANE_BUILD_DIR (default build/) holds the binaries; JACKD_ARGS adds options
# for jackd (default "-R -S": real-time scheduling where allowed, and synchronous mode so a late
# client delays the cycle rather than exposing last cycle's buffers).
#
# Stacks (set_stack NAME; scripts take it as an argument):
#   jackd-sync     jackd -R -S with the dummy backend (JACKD_ARGS overrides the options)
#   jackd-async    jackd -R, JACK's default asynchronous mode
#   pipewire-jack  a private PipeWire daemon (own XDG_RUNTIME_DIR, a null sink "system" as the
#                  driver, quantum = period); Corvane and the JACK tools on PipeWire's libjack
#   pipewire-alsa  the same with WirePlumber (on a D-Bus session of its own) linking ALSA
#                  clients; Corvane opens JUCE's ALSA device "PipeWire Sound Server"

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$bench_root/build}
[[ "$build" = /* ]] || build="$bench_root/$build"
app="$build/src/corvane"
probe="$build/tests/jack_client/corvane_jack_probe"
seeder="$build/tests/support/corvane_seed_session"
jackd_args=${JACKD_ARGS:--R -S}
stack=jackd-sync
# Corvane's JACK-visible ports for its device's input 1 and output 1.
app_in_port=Corvane:in_1 app_out_port=Corvane:out_1
export JACK_NO_START_SERVER=1

work=$(mktemp -d /tmp/corvane-bench.XXXXXX)
jackd_pid="" app_pid="" xvfb_pid="" netns="" pipewire_pid="" session_pid=""
extra_pids=()

require() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/setup.sh --test installs it)" >&2; exit 1; }
    done
}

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

bench_cleanup() {
    for pid in "${extra_pids[@]}"; do stop "$pid" INT 5; done
    stop "$app_pid" INT 15
    stop "$jackd_pid" TERM 15
    [[ -n "$session_pid" ]] && kill -TERM -- "-$session_pid" 2>/dev/null
    stop "$session_pid" TERM 5
    stop "$pipewire_pid" TERM 5
    stop "$xvfb_pid" TERM 5
    [[ -n "$netns" ]] && ip netns delete "$netns" 2>/dev/null
    [[ -n "${KEEP_BENCH_WORK:-}" ]] && echo "bench: kept $work" >&2 || rm -rf "$work"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # wait_for SECONDS COMMAND...: until the command succeeds
    local limit=$1
    shift
    for ((i = 0; i < limit * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

machine() {
    echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

start_display() {
    [[ -n "${DISPLAY:-}" ]] && return 0
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    wait_for 5 test -s "$work/display" || { echo "bench: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(cat "$work/display")"
}

# JACK tools never get to hang a script: each call has a deadline.
has_port() { timeout 5 jack_lsp | grep -qx "$1"; }
port_is_connected() { timeout 5 jack_lsp -c "$1" | tail -n +2 | grep -q .; }
connect() { timeout 5 jack_connect "$@"; }
disconnect() { timeout 5 jack_disconnect "$@" || true; }
# A JACK client opening while another one opens can hang on this jackd; a client's semaphore
# appears in /dev/shm once it has opened, without asking the server.
# (PipeWire has no such files: there a client is open once it has ports.)
client_opened() {
    if on_pipewire; then
        timeout 5 jack_lsp 2>/dev/null | grep -q "^$1:"
        return
    fi
    compgen -G "/dev/shm/jack_sem.$(id -u)_${JACK_DEFAULT_SERVER}_$1" >/dev/null
}

original_library_path=${LD_LIBRARY_PATH:-}
original_runtime_dir=${XDG_RUNTIME_DIR:-}

set_stack() { # set_stack NAME: one of the stacks above
    stack=$1
    # Each stack starts from the caller's environment (a PipeWire stack changes both).
    export LD_LIBRARY_PATH=$original_library_path XDG_RUNTIME_DIR=$original_runtime_dir
    app_in_port=Corvane:in_1 app_out_port=Corvane:out_1
    case "$stack" in
        jackd-sync) jackd_args=${JACKD_ARGS:--R -S} ;;
        jackd-async) jackd_args=${JACKD_ARGS:--R} ;;
        pipewire-jack | pipewire-alsa)
            local d
            for d in /usr/lib/*/pipewire-0.3/jack; do [[ -e "$d/libjack.so.0" ]] && pipewire_jack_dir=$d; done
            [[ -n "${pipewire_jack_dir:-}" ]] || { echo "bench: PipeWire's libjack is missing (bash scripts/setup.sh --test installs pipewire-jack)" >&2; exit 1; }
            require pipewire pw-cli
            if [[ "$stack" == pipewire-alsa ]]; then
                require wireplumber dbus-run-session pw-metadata
                # PipeWire shows an ALSA client's streams as JACK clients of these names.
                app_in_port="ALSA Capture:input_FL" app_out_port="ALSA Playback:output_FL"
            fi
            ;;
        *) echo "bench: unknown stack $stack (jackd-sync, jackd-async, pipewire-jack, pipewire-alsa)" >&2; exit 1 ;;
    esac
}

on_pipewire() { [[ "$stack" == pipewire-* ]]; }

describe_stack() {
    case "$stack" in
        jackd-*) echo "jackd $jackd_args, dummy backend" ;;
        pipewire-jack) echo "PipeWire $(pipewire --version | awk '/libpipewire/ {print $4; exit}'), JUCE's JACK device on PipeWire's libjack" ;;
        pipewire-alsa) echo "PipeWire $(pipewire --version | awk '/libpipewire/ {print $4; exit}') with WirePlumber, JUCE's ALSA device on PipeWire's PCM" ;;
    esac
}

start_server() { # start_server NAME PERIOD
    if on_pipewire; then
        start_pipewire "$1" "$2"
        return
    fi
    export JACK_DEFAULT_SERVER="$1"
    start_jackd "$1" 48000 "$2"
    jackd_pid=$started_pid
}

# start_jackd NAME RATE PERIOD: a jackd ($jackd_args) on the dummy backend, its output in
# $work/jackd-NAME.log, up once its socket is there; its PID in $started_pid. For scripts that
# run more than one server (bench/drift.sh); the others use start_server.
start_jackd() {
    # shellcheck disable=SC2086
    jackd $jackd_args -n "$1" -d dummy -r "$2" -p "$3" -C 2 -P 2 >"$work/jackd-$1.log" 2>&1 &
    started_pid=$!
    wait_for 10 test -S "/dev/shm/jack_$1_$(id -u)_0" || {
        cat "$work/jackd-$1.log" >&2
        echo "bench: jackd $1 did not start" >&2
        stop "$started_pid" TERM 5
        exit 1
    }
}

# A private PipeWire daemon at quantum PERIOD: the tests' fixture's config
# (tests/support/pipewire-private.conf), with the quantum held at the period. Its JACK library goes first on the library path for everything
# started from here on (Corvane and the JACK tools).
start_pipewire() { # start_pipewire NAME PERIOD
    local dir="$work/pipewire-$1"
    mkdir -m 700 -p "$dir"
    unset JACK_DEFAULT_SERVER PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
    export XDG_RUNTIME_DIR="$dir"
    export LD_LIBRARY_PATH="$pipewire_jack_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    sed -e "s/@QUANTUM@/$2/g; s/@MIN_QUANTUM@/$2/g; s/@MAX_QUANTUM@/$2/g" \
        "$bench_root/tests/support/pipewire-private.conf" >"$dir/bench.conf"
    pipewire -c "$dir/bench.conf" >"$work/pipewire-$1.log" 2>&1 &
    pipewire_pid=$!
    wait_for 10 has_port system:playback_FL || {
        cat "$work/pipewire-$1.log" >&2
        echo "bench: pipewire did not start" >&2
        exit 1
    }
    if [[ "$stack" == pipewire-alsa ]]; then
        XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config" setsid dbus-run-session -- wireplumber >"$work/wireplumber-$1.log" 2>&1 &
        session_pid=$!
        wait_for 15 sh -c 'timeout 5 pw-metadata 0 default.audio.sink | grep -q system' || {
            cat "$work/wireplumber-$1.log" >&2
            echo "bench: WirePlumber did not take charge of the graph" >&2
            exit 1
        }
    fi
}

# How many times the running server has reported missing its own deadline so far (jackd's
# log; PipeWire does not log them at its default level, so 0 there).
server_xruns() {
    on_pipewire && { echo 0; return; }
    grep -c -i xrun "$work/jackd-$JACK_DEFAULT_SERVER.log" 2>/dev/null || true
}

stop_server() {
    if [[ -n "$session_pid" ]]; then
        kill -TERM -- "-$session_pid" 2>/dev/null || true
        stop "$session_pid" TERM 5
        session_pid=""
    fi
    stop "$pipewire_pid" TERM 10
    pipewire_pid=""
    stop "$jackd_pid" TERM 15
    jackd_pid=""
}

# seed_session HOME PERIOD PAIRS FIRST_PORT: PAIRS loopback route pairs (output i sends to
# FIRST_PORT+i, where input i listens), on JACK "system", or on pipewire-alsa JUCE's ALSA device
# for PipeWire, at 48 kHz. Written by corvane_seed_session, the tests' own session writer.
seed_session() {
    local type=JACK name=system i routes=()
    [[ "$stack" == pipewire-alsa ]] && type=ALSA name="PipeWire Sound Server"
    for ((i = 0; i < $3; i++)); do
        routes+=(--output $((2 * i + 1)) "Out $i" 0 127.0.0.1 $(($4 + i)))
    done
    for ((i = 0; i < $3; i++)); do
        routes+=(--input $((2 * i + 2)) "In $i" $(($4 + i)) 0)
    done
    run_seeder "$1" --device "$type" "$name" 48000 "$2" "${routes[@]}"
}

run_seeder() { # run_seeder HOME ARGS...: corvane_seed_session (tests/support/SeedSessionMain.cpp)
    [[ -x "$seeder" ]] || { echo "bench: no $seeder (build the corvane_seed_session target)" >&2; exit 1; }
    "$seeder" "$@"
}

start_app() { # start_app HOME LOG: Corvane on the current server (inside $netns when set)
    local prefix=()
    [[ -n "$netns" ]] && prefix=(ip netns exec "$netns")
    HOME="$1" "${prefix[@]}" "$app" >"$2" 2>&1 &
    app_pid=$!
    on_pipewire || { wait_for 30 client_opened Corvane && sleep 1; }
    wait_for 30 port_is_connected "$app_in_port" || {
        cat "$2" >&2
        echo "bench: Corvane's ports never became active" >&2
        exit 1
    }
}

stop_app() {
    stop "$app_pid" INT 15
    app_pid=""
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
