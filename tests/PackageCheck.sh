#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from this build, checked by lintian (no
# error, no warning), its desktop entry and AppStream file valid, its dependencies computed,
# and the binary unpacked from it showing its window on a private JACK dummy server and
# quitting with exit 0, its session written.
#   bash tests/PackageCheck.sh BUILD_DIR     (needs DISPLAY; ctest runs it under xvfb-run)
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/corvane-package.XXXXXX)
jackd_pid="" app_pid=""
cleanup() {
    [[ -n "$app_pid" ]] && kill -KILL "$app_pid" 2>/dev/null || true
    [[ -n "$jackd_pid" ]] && { kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package: $*" >&2; exit 1; }
[[ -n "${DISPLAY:-}" ]] || fail "no DISPLAY (run under xvfb-run)"

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/corvane_*_amd64.deb 2>/dev/null | head -1)
[[ -f "$deb" ]] || fail "cpack made no .deb"
echo "package: $(basename "$deb")"

# Dependencies computed from the binary by dpkg-shlibdeps, beside those JUCE opens at run time.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libasound2 libfreetype6 libx11-6; do
    grep -q "\\b$lib\\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# lintian: any error or warning fails; information tags are listed only.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.log" || true
if grep -qE '^(E|W): ' "$work/lintian.log"; then
    fail "lintian reports errors or warnings"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/org.corvane.Corvane.desktop" || fail "desktop entry invalid"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.corvane.Corvane.metainfo.xml" || fail "metainfo invalid"
for f in usr/bin/corvane usr/bin/corvane-probe usr/lib/x86_64-linux-gnu/wireshark/plugins/corvane.lua \
         usr/share/doc/corvane/copyright usr/share/doc/corvane/changelog.gz \
         usr/share/man/man1/corvane.1.gz usr/share/man/man1/corvane-probe.1.gz \
         usr/share/icons/hicolor/scalable/apps/org.corvane.Corvane.svg; do
    [[ -e "$root/$f" ]] || fail "not in the package: $f"
done

# The unpacked binary on a private JACK dummy server, in a private HOME and runtime folder.
export JACK_DEFAULT_SERVER="corvane_test_package_$$" JACK_NO_START_SERVER=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 -C 2 -P 2 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
for _ in $(seq 100); do
    [[ -S "/dev/shm/jack_${JACK_DEFAULT_SERVER}_$(id -u)_0" ]] && break
    sleep 0.1
done
[[ -S "/dev/shm/jack_${JACK_DEFAULT_SERVER}_$(id -u)_0" ]] || { cat "$work/jackd.log" >&2; fail "jackd did not start"; }

export HOME="$work/home"
mkdir -p "$HOME"
# No PipeWire or PulseAudio of the machine's in sight either: an empty runtime folder.
export XDG_RUNTIME_DIR="$work/runtime" PIPEWIRE_RUNTIME_DIR="$work/runtime" PIPEWIRE_REMOTE=pipewire-0
unset PULSE_SERVER
mkdir -m 700 "$XDG_RUNTIME_DIR"
"$root/usr/bin/corvane" >"$work/app.log" 2>&1 &
app_pid=$!
window=""
for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --pid "$app_pid" --name '^Corvane$' 2>/dev/null | head -1 || true)
    [[ -n "$window" ]] && break
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log" >&2; fail "the packaged binary exited before showing its window"; }
    sleep 0.1
done
[[ -n "$window" ]] || { cat "$work/app.log" >&2; fail "no window titled Corvane within 30 s"; }
echo "package: window $window"
sleep 1

kill -INT "$app_pid"
status=""
for _ in $(seq 300); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
        wait "$app_pid" && status=0 || status=$?
        break
    fi
    sleep 0.1
done
app_pid_done=$app_pid
app_pid=""
[[ -n "$status" ]] || { kill -KILL "$app_pid_done" 2>/dev/null || true; fail "no exit within 30 s of SIGINT"; }
[[ "$status" -eq 0 ]] || { cat "$work/app.log" >&2; fail "exit status $status"; }
[[ -s "$HOME/.config/Corvane/session.json" ]] || fail "no session written on the way out"
echo "package: installed files valid, lintian clean, the packaged binary ran and quit with 0"
