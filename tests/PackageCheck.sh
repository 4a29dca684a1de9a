#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from this build, checked by lintian (no
# error, no warning), its desktop entry and AppStream file valid, its dependencies computed and
# resolvable on a plain Debian 12 from Debian 12 alone, installed into and removed from a scratch
# dpkg root without a trace, upgraded over an older package without touching the user's files,
# and the corvane command unpacked from it showing its window on a private JACK dummy server
# and quitting with exit 0, its session written.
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
for f in usr/bin/corvane usr/lib/corvane/corvane usr/lib/corvane/audio-system.sh \
         usr/bin/corvane-probe usr/lib/x86_64-linux-gnu/wireshark/plugins/corvane.lua \
         usr/share/doc/corvane/copyright usr/share/doc/corvane/changelog.gz \
         usr/share/man/man1/corvane.1.gz usr/share/man/man1/corvane-probe.1.gz \
         usr/share/icons/hicolor/scalable/apps/org.corvane.Corvane.svg; do
    [[ -e "$root/$f" ]] || fail "not in the package: $f"
done
for f in usr/bin/corvane-headless usr/share/man/man1/corvane-headless.1.gz usr/lib/systemd/user/corvane-headless@.service; do
    [[ -e "$root/$f" ]] || fail "not in the package: $f"
done

# corvane on PATH is the POSIX sh launcher (dash reads it), the app an ELF file beside it.
[[ "$(head -1 "$root/usr/bin/corvane")" == "#!/bin/sh" ]] || fail "usr/bin/corvane is not a #!/bin/sh launcher"
dash -n "$root/usr/bin/corvane" && dash -n "$root/usr/lib/corvane/audio-system.sh" || fail "the launcher does not parse in dash"
[[ "$(head -c 4 "$root/usr/lib/corvane/corvane" | od -An -c | tr -d ' ')" == "177ELF" ]] || fail "usr/lib/corvane/corvane is not the app"

# Nothing outside /usr, no maintainer script: the package never touches a user's files.
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$' || true)
[[ -z "$outside" ]] || fail "files outside /usr: $outside"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[[ "$control" == "control md5sums " ]] || fail "the control part holds more than control and md5sums: $control"

# Its dependencies and recommendations on a plain Debian 12: as the whole dpkg status, this machine's Essential and
# Priority: required packages and apt with what they depend on (what debootstrap's minbase
# variant installs), apt reading Debian 12's package lists alone (no Debian 13 source, no
# preferences). Everything apt would install comes from Debian 12, and none of it is a -dev
# package, JUCE or a compiler.
python3 - /var/lib/dpkg/status >"$work/minimal.status" <<'PY'
import re, sys
stanzas = {}
for text in open(sys.argv[1], encoding="utf-8").read().split("\n\n"):
    fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", text, re.M))
    if "install ok installed" in fields.get("Status", ""):
        stanzas[fields["Package"]] = (text.strip(), fields)
todo = [p for p, (_, f) in stanzas.items() if f.get("Priority") == "required" or f.get("Essential") == "yes" or p == "apt"]
keep = set()
while todo:
    p = todo.pop()
    if p in keep or p not in stanzas:
        continue
    keep.add(p)
    f = stanzas[p][1]
    for dep in (f.get("Depends", "") + "," + f.get("Pre-Depends", "")).split(","):
        names = [re.sub(r"[ (:].*", "", a.strip()) for a in dep.split("|") if a.strip()]
        installed = [n for n in names if n in stanzas]
        if installed:
            todo.append(installed[0])
print("\n\n".join(stanzas[p][0] for p in sorted(keep)) + "\n")
PY
minimal=$(grep -c '^Package:' "$work/minimal.status")
eval "$(apt-config shell sourceparts Dir::Etc::sourceparts/d)"
for f in "$sourceparts"*.sources; do
    [[ "$f" == *corvane-trixie* ]] && continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /\nSuites:[^\n]*bookworm/ && !/trixie/' "$f"
done >"$work/bookworm.sources"
grep -q '^URIs:' "$work/bookworm.sources" || fail "no Debian 12 source in $sourceparts to check the dependencies against"
mkdir "$work/empty"
apt_plain=(-o Dir::State::status="$work/minimal.status" -o Dir::Etc::sourcelist="$work/bookworm.sources"
    -o Dir::Etc::sourceparts="$work/empty" -o Dir::Etc::preferencesparts="$work/empty" -o Dir::Etc::preferences="$work/empty/none"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1 -o APT::Install-Recommends=true)
apt-get install --simulate "${apt_plain[@]}" "$deb" >"$work/simulate.log" 2>&1 \
    || { cat "$work/simulate.log" >&2; fail "apt cannot install the package on a plain Debian 12"; }
grep -q '^Inst corvane ' "$work/simulate.log" || { cat "$work/simulate.log" >&2; fail "apt's simulation does not install corvane"; }
installs=$(grep '^Inst ' "$work/simulate.log" | grep -v '^Inst corvane ' || true)
not_bookworm=$(grep -v 'Debian[-A-Za-z]*:12' <<<"$installs" || true)
[[ -z "$not_bookworm" ]] || fail "from outside Debian 12: $not_bookworm"
heavy=$(awk '{print $2}' <<<"$installs" | grep -E -- '-dev$|juce|^(gcc|g\+\+|clang|cmake)' || true)
[[ -z "$heavy" ]] || fail "a plain Debian 12 would get build packages: $heavy"
echo "package: on a plain Debian 12 ($minimal packages, Debian 12 lists only) apt installs corvane with $(grep -c . <<<"$installs") packages, all from Debian 12:"
awk '{print $2}' <<<"$installs" | paste -sd' ' | sed 's/^/    /'

# A scratch dpkg root: install, remove, and nothing of the package is left; an older package
# (the layout before the launcher: the app itself as usr/bin/corvane, version 0.9.0) upgraded
# in place leaves a user's session and presets byte for byte.
droot="$work/dpkg-root"
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
: >"$droot/var/lib/dpkg/status"
user_home="$droot/home/musician"
mkdir -p "$user_home/.config/Corvane" "$user_home/presets"
printf '{\n  "device": "",\n  "routing": {"outputs": [], "inputs": []}\n}\n' >"$user_home/.config/Corvane/session.json"
printf '{"outputs": [], "inputs": []}\n' >"$user_home/presets/band.json"
user_files() { (cd "$user_home" && find . -printf '%p %y %m %s %T@\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
tree() { (cd "$droot" && find . -path ./var/lib/dpkg -prune -o -printf '%p %y %m\n' | sort); }
dpkg_root() { dpkg --root="$droot" --force-depends --force-not-root "$@" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }; }

old="$work/old"
dpkg-deb -R "$deb" "$old"
mv "$old/usr/lib/corvane/corvane" "$old/usr/bin/corvane"
rm -r "$old/usr/lib/corvane"
sed -i 's/^Version: .*/Version: 0.9.0/' "$old/DEBIAN/control"
(cd "$old" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb -Zgzip -z1 --root-owner-group -b "$old" "$work/corvane_0.9.0_amd64.deb" >/dev/null

tree_before=$(tree)
home_before=$(user_files)
dpkg_root -i "$work/corvane_0.9.0_amd64.deb"
dpkg_root -i "$deb"
[[ "$(dpkg-query --root="$droot" -W -f='${Version} ${db:Status-Abbrev}' corvane)" == "$(dpkg-deb -f "$deb" Version) ii " ]] \
    || fail "after the upgrade: $(dpkg-query --root="$droot" -W corvane)"
[[ "$(head -1 "$droot/usr/bin/corvane")" == "#!/bin/sh" && -f "$droot/usr/lib/corvane/corvane" ]] || fail "the upgrade did not put the launcher and the app in place"
[[ "$(user_files)" == "$home_before" ]] || fail "the upgrade changed the user's files"
dpkg_root -r corvane
tree_after=$(tree)
[[ "$(user_files)" == "$home_before" ]] || fail "removing the package changed the user's files"
if [[ "$tree_after" != "$tree_before" ]]; then
    diff <(echo "$tree_before") <(echo "$tree_after") >&2 || true
    fail "removing the package left files behind"
fi
left=$(dpkg-query --root="$droot" -W -f='${db:Status-Abbrev}' corvane 2>/dev/null || true)
[[ -z "$left" || "$left" == un* ]] || fail "dpkg still lists corvane after the removal: $left"
echo "package: scratch root: 0.9.0 installed, upgraded to $(dpkg-deb -f "$deb" Version), removed: no file left, the user's session and preset unchanged"

# The corvane command unpacked from it (the launcher, which finds the JACK server below) on a
# private JACK dummy server, in a private HOME and runtime folder.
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
