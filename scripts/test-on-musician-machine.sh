#!/usr/bin/env bash
# The plain test pass (scripts/test.sh --quick) on what many musicians' machines run while they
# work: a default JACK server, or the user's own PipeWire with WirePlumber. The tests must pass
# beside either, because each test that needs "no server" or "this server" makes it so itself.
#
#   bash scripts/test-on-musician-machine.sh jackd      beside `jackd --no-realtime -d dummy`
#   bash scripts/test-on-musician-machine.sh pipewire   beside the user's PipeWire + WirePlumber
#
# Further arguments go to scripts/test.sh after --quick (e.g. -R ChannelCount); after "--" they
# are a command to run there instead (e.g. -- xvfb-run -a build/tests/corvane_status_tests). The default
# server or PipeWire is started in a private mount namespace with a /dev/shm of its own and a
# runtime folder of its own, so it is seen only by the test run started here, not by the rest
# of the machine; scripts/test.sh runs in that same namespace without one of its own (so its
# tests do meet that server). Root only (it mounts).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
[[ "$mode" == jackd || "$mode" == pipewire ]] || { echo "usage: $0 jackd|pipewire [test.sh arguments]" >&2; exit 2; }
shift

if [[ "${CORVANE_MUSICIAN_MACHINE:-}" != inside ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "$0: needs root (it makes a private mount namespace)" >&2; exit 1; }
    export CORVANE_MUSICIAN_MACHINE=inside
    exec unshare --mount --propagation private -- bash "$(pwd)/scripts/test-on-musician-machine.sh" "$mode" "$@"
fi

mount -t tmpfs -o mode=1777 musician-shm /dev/shm
runtime=$(mktemp -d /tmp/corvane-musician.XXXXXX)
chmod 700 "$runtime"
# The user's session: the runtime folder every program of theirs finds their servers in.
export XDG_RUNTIME_DIR=$runtime
unset JACK_DEFAULT_SERVER JACK_NO_START_SERVER PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE

server_pid="" session_pid=""
stop_servers() {
    # By PID: WirePlumber with its D-Bus session as the process group it leads, then the server.
    [[ -n "$session_pid" ]] && { kill -TERM -- "-$session_pid" 2>/dev/null || true; wait "$session_pid" 2>/dev/null || true; }
    [[ -n "$server_pid" ]] && { kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
    rm -rf "$runtime"
}
trap stop_servers EXIT

wait_for() { # <seconds> <command...>
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

case "$mode" in
    jackd)
        jackd --no-realtime -d dummy -r 48000 -p 1024 >"$runtime/jackd.log" 2>&1 &
        server_pid=$!
        wait_for 10 jack_lsp || { cat "$runtime/jackd.log" >&2; echo "the default jackd did not start" >&2; exit 1; }
        echo "== a default jackd runs (PID $server_pid): $(jack_lsp | tr '\n' ' ')"
        ;;
    pipewire)
        sed -e 's/@QUANTUM@/1024/' -e 's/@MIN_QUANTUM@/16/' -e 's/@MAX_QUANTUM@/2048/' \
            tests/support/pipewire-private.conf >"$runtime/pipewire.conf"
        pipewire -c "$runtime/pipewire.conf" >"$runtime/pipewire.log" 2>&1 &
        server_pid=$!
        wait_for 10 test -S "$runtime/pipewire-0" || { cat "$runtime/pipewire.log" >&2; echo "PipeWire did not start" >&2; exit 1; }
        XDG_STATE_HOME="$runtime/state" XDG_CONFIG_HOME="$runtime/config" \
            setsid dbus-run-session -- wireplumber >"$runtime/wireplumber.log" 2>&1 &
        session_pid=$!
        wait_for 15 bash -c 'pw-metadata 0 default.audio.sink | grep -q system' \
            || { cat "$runtime/wireplumber.log" >&2; echo "WirePlumber did not take charge" >&2; exit 1; }
        echo "== the user's PipeWire runs (PID $server_pid) with WirePlumber; pw-jack sees: $(pw-jack jack_lsp | tr '\n' ' ')"
        ;;
esac

if [[ "${1:-}" == -- ]]; then
    shift
    "$@"
else
    CORVANE_TEST_NAMESPACE=0 bash scripts/test.sh --quick "$@"
fi
