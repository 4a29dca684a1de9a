#!/usr/bin/env bash
# Installs what Corvane needs on Debian 12 (bookworm), in two levels:
#   bash scripts/setup.sh          building and running it (scripts/run.sh, scripts/package.sh)
#   bash scripts/setup.sh --test   that, and the tools of its tests and package checks
#                                  (scripts/test.sh, scripts/fuzz.sh, bench/)
# Before it changes anything it says what it adds: the packages by name and, while JUCE 8 is
# missing, the Debian 13 (trixie) apt source JUCE 8 comes from, with how to remove it again.
# On a system that is not Debian 12, or where Debian 13 cannot be reached, it stops with a
# message and leaves the system as it was. With everything installed it checks and returns in
# about a second.
#
# CORVANE_SETUP_ROOT, for the script's own tests only: a folder standing for another machine's
# root (its etc/os-release, usr/share/juce, usr/share/keyrings, and etc/apt/apt.conf, which apt
# reads through APT_CONFIG and which points apt's folders into that root). Empty: this machine.
set -euo pipefail

usage() { echo "usage: bash scripts/setup.sh [--test]" >&2; exit 2; }
level=run
case "${1:-}" in
    "") ;;
    --test) level=test ;;
    *) usage ;;
esac
[[ $# -le 1 ]] || usage

root=${CORVANE_SETUP_ROOT:-}
if [[ -n "$root" ]]; then
    export APT_CONFIG="$root/etc/apt/apt.conf"
fi
juce_modules=$root/usr/share/juce/modules
keyring=$root/usr/share/keyrings/debian-archive-keyring.gpg
juce_package=juce-modules-source-data
self="bash scripts/setup.sh"
[[ $level == test ]] && self+=" --test"

# What building and running Corvane needs.
run_packages=(
    # the toolchain; file and dpkg-dev for the Debian package (scripts/package.sh)
    build-essential cmake ninja-build pkg-config ccache file dpkg-dev
    # JUCE's system libraries and headers (Debian's JUCE has its bundled zlib, png, jpeg removed)
    libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
    libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
    fonts-dejavu-core
    # an audio device without a sound card: scripts/run.sh starts jackd's dummy backend
    jackd2
    # a display without a screen: scripts/run.sh starts Xvfb when no DISPLAY is set
    xvfb
)
# What the tests, benchmarks, fuzzing and package checks add.
test_packages=(
    # the second compiler (fuzzing, sanitizers), the format check, test and benchmark libraries
    clang clang-format libclang-rt-14-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # PipeWire as desktops run it (its JACK library and ALSA device, WirePlumber to link ALSA
    # clients, a D-Bus session bus for WirePlumber), for the tests on those stacks
    pipewire pipewire-bin pipewire-jack pipewire-alsa wireplumber dbus-bin dbus-daemon
    # driving windows on the virtual display (xvfb-run needs xauth), screenshots
    xauth xdotool imagemagick x11-utils
    # reading what a window shows (its status line) in the quick start's test
    tesseract-ocr
    # the native file chooser on Linux desktops
    zenity
    # packaging checks and icon rendering, network namespaces for end-to-end tests
    desktop-file-utils librsvg2-bin iproute2 procps python3
    # the Debian package's checks; gpg signs the scratch mirror of the set-up's own check
    lintian appstream gpg gpg-agent
    # setpriv and prlimit: a test process without the right to real-time scheduling
    util-linux
    # diagnostics: tshark runs the Wireshark dissector's test, gnuplot draws the drift figure
    tshark gnuplot-nox
)

say() { echo "setup: $*"; }
fail() { echo "setup: $*" >&2; exit 1; }

# apt's own folders (this machine's, or the scratch machine's that APT_CONFIG describes).
admindir=$root/var/lib/dpkg
sourceparts=$root/etc/apt/sources.list.d
prefparts=$root/etc/apt/preferences.d
sourcelist=$root/etc/apt/sources.list
listsdir=$root/var/lib/apt/lists
if command -v apt-config >/dev/null; then
    eval "$(apt-config shell sourceparts Dir::Etc::sourceparts/d prefparts Dir::Etc::preferencesparts/d \
        sourcelist Dir::Etc::sourcelist/f listsdir Dir::State::lists/d status Dir::State::status/f)"
    admindir=$(dirname "${status:-$admindir/status}")
    sourceparts=${sourceparts%/} prefparts=${prefparts%/} listsdir=${listsdir%/}
fi
trixie_list=$sourceparts/corvane-trixie.sources
trixie_pin=$prefparts/corvane-trixie
remove_hint="sudo rm $trixie_list $trixie_pin && sudo apt-get update"

packages=("${run_packages[@]}")
[[ $level == test ]] && packages+=("${test_packages[@]}")

installed_packages() {
    command -v dpkg-query >/dev/null || return 0
    dpkg-query --admindir="$admindir" -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null | awk '$2 == "ii" {print $1}' || true
}
# On a PipeWire desktop, PipeWire's JACK library lets Corvane's JACK device reach PipeWire.
if [[ $level == run ]] && [[ -n "$(installed_packages pipewire)" ]]; then
    packages+=(pipewire-jack)
fi

mapfile -t have < <(installed_packages "${packages[@]}")
missing=()
for p in "${packages[@]}"; do
    [[ " ${have[*]} " == *" $p "* ]] || missing+=("$p")
done

juce_version() {
    local h="$juce_modules/juce_core/system/juce_StandardHeader.h"
    [[ -f "$h" ]] || { echo none; return; }
    awk '/#define JUCE_MAJOR_VERSION/ {print $3}' "$h" | tr -d '\r'
}
need_juce=0
[[ "$(juce_version)" == 8 ]] || need_juce=1

if [[ ${#missing[@]} -eq 0 && $need_juce -eq 0 ]]; then
    say "everything is installed ($level level; JUCE 8 in $juce_modules)."
    exit 0
fi

what_is_missing() {
    [[ ${#missing[@]} -eq 0 ]] || echo "  Debian packages (${#missing[@]}): ${missing[*]}"
    [[ $need_juce -eq 0 ]] || echo "  JUCE 8's module sources in $juce_modules (Debian 13's package $juce_package)"
}

# Debian 12 only: its package names, and Debian 13 as the one place JUCE 8 comes from.
os_id="" os_version="" os_name="an unknown system (no $root/etc/os-release)"
if [[ -r "$root/etc/os-release" ]]; then
    os_id=$(. "$root/etc/os-release" && echo "${ID:-}")
    os_version=$(. "$root/etc/os-release" && echo "${VERSION_ID:-}")
    os_name=$(. "$root/etc/os-release" && echo "${PRETTY_NAME:-${ID:-unknown} ${VERSION_ID:-}}")
fi
if [[ "$os_id" != debian || "$os_version" != 12 ]]; then
    {
        echo "setup: this is $os_name; this set-up is written for Debian 12 (bookworm) and changed nothing."
        echo "setup: Corvane still needs:"
        what_is_missing
        echo "setup: on another system, install its own packages for these (a C++17 compiler, CMake, pkg-config,"
        echo "  the ALSA, JACK, FreeType, fontconfig, libpng, libjpeg, zlib and X11 (Xext, Xinerama, Xrandr,"
        echo "  Xcursor) development files, jackd2), put JUCE 8's modules in /usr/share/juce/modules, and build"
        echo "  with CMake as the README says; or install the Debian package built on a Debian 12 machine."
    } >&2
    exit 1
fi

# The mirror this machine takes Debian 12 from, for Debian 13 too.
mirror() {
    local f
    for f in "$sourceparts"/*.sources; do
        [[ -f "$f" && "$f" != "$trixie_list" ]] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             {
                 types = uris = suites = ""; enabled = 1
                 for (i = 1; i <= NF; i++) {
                     if ($i ~ /^Types:/) types = " " substr($i, 7) " "
                     else if ($i ~ /^URIs:/) uris = substr($i, 6)
                     else if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
                     else if ($i ~ /^Enabled: *no/) enabled = 0
                 }
                 if (enabled && types ~ / deb / && suites ~ /[ \t]bookworm[ \t]/) { split(uris, u, " "); print u[1]; exit }
             }' "$f"
    done
    [[ -f "$sourcelist" ]] && awk '$1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            if ($(i + 1) == "bookworm") { print $i; exit }
        }' "$sourcelist"
    return 0
}

if [[ $need_juce -eq 1 ]]; then
    uri=""
    if [[ -f "$trixie_list" ]]; then
        uri=$(awk '/^URIs:/ {print $2; exit}' "$trixie_list")
    else
        uri=$(mirror | head -1)
    fi
    [[ -n "$uri" ]] || fail "found no Debian 12 mirror in $sourcelist or $sourceparts/*.sources to take Debian 13 from; changed nothing. Add this machine's Debian source (deb822 format: Types: deb, URIs: ..., Suites: bookworm) and run this again."
    [[ -f "$keyring" ]] || fail "the Debian archive keyring $keyring is missing (package debian-archive-keyring); changed nothing. Install it and run this again."
fi

# What is about to change, before anything does.
say "Corvane's $level set-up adds:"
what_is_missing
if [[ $need_juce -eq 1 ]]; then
    if [[ -f "$trixie_list" ]]; then
        say "JUCE 8 comes from the Debian 13 (trixie) apt source added earlier: $trixie_list and $trixie_pin."
    else
        say "JUCE 8 is not in Debian 12. For it, this adds the Debian 13 (trixie) apt source, pinned at priority 100,"
        say "so that apt takes nothing else from Debian 13 unless asked:"
        echo "    $trixie_list   (Debian 13 \"trixie\", main, from $uri)"
        echo "    $trixie_pin            (Pin: release n=trixie, Pin-Priority: 100)"
    fi
    say "to remove that source later:  $remove_hint"
fi

if [[ -z "$root" && $(id -u) -ne 0 ]]; then
    echo "setup: installing needs root. Run:  sudo $self" >&2
    exit 2
fi

export DEBIAN_FRONTEND=noninteractive
log=$(mktemp /tmp/corvane-setup.XXXXXX)
added_source=0
lists_before=""

# Undoes the apt source this run added (and the package lists it fetched), so a failed set-up
# leaves apt as it found it.
rollback() {
    [[ $added_source -eq 1 ]] || return 0
    rm -f "$trixie_list" "$trixie_pin"
    local f
    for f in "$listsdir"/*_dists_trixie_*; do
        [[ -e "$f" ]] || continue
        grep -qxF "$(basename "$f")" <<<"$lists_before" || rm -f "$f"
    done
    added_source=0
}
stop() {
    rollback
    echo "setup: $1" >&2
    shift
    local line
    for line in "$@"; do echo "  $line" >&2; done
    echo "setup: nothing was installed, and apt's sources are as they were." >&2
    rm -f "$log"
    exit 1
}
apt_errors() { grep -E '^(E|W|Err):' "$log" | head -8; }

if [[ $need_juce -eq 1 ]]; then
    if [[ ! -f "$trixie_list" ]]; then
        lists_before=$(ls -1 "$listsdir" 2>/dev/null || true)
        added_source=1
        trap 'rollback' EXIT
        trap 'exit 130' INT TERM
        cat >"$trixie_list" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: $keyring
SRC
        cat >"$trixie_pin" <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
    fi
    # Debian 13 alone first, every failure an error, so a mirror without it shows as such.
    say "reading Debian 13's package list from $uri"
    if ! apt-get update --error-on=any -o Dir::Etc::sourcelist="$trixie_list" -o Dir::Etc::sourceparts=/nonexistent \
        -o APT::Get::List-Cleanup=0 >"$log" 2>&1; then
        mapfile -t errors < <(apt_errors)
        stop "Debian 13 (trixie) cannot be reached at $uri, and JUCE 8 ($juce_package) comes only from there. apt said:" \
            "${errors[@]}" \
            "What to do: check the network and that the mirror serves trixie (apt-get update shows it), then run  $self  again;" \
            "or put JUCE 8's modules in /usr/share/juce/modules another way (e.g. sudo apt install ./${juce_package}_8*.deb," \
            "downloaded from any Debian 13 mirror) and run this again."
    fi
    candidate=$(apt-cache policy "$juce_package" 2>/dev/null | awk '/Candidate:/ {print $2}')
    if [[ -z "$candidate" || "$candidate" == "(none)" || "$candidate" != 8.* ]]; then
        stop "Debian 13 at $uri was read, but it offers no JUCE 8 ($juce_package candidate: ${candidate:-none})." \
            "What to do: check that the mirror carries trixie's main component; or put JUCE 8's modules in /usr/share/juce/modules" \
            "another way (sudo apt install ./${juce_package}_8*.deb from any Debian 13 mirror) and run  $self  again."
    fi
fi

install=("${missing[@]}")
[[ $need_juce -eq 1 ]] && install+=("$juce_package/trixie")

if [[ ${#missing[@]} -gt 0 ]]; then
    say "updating the package lists"
    apt-get update >"$log" 2>&1 || { mapfile -t errors < <(apt_errors); stop "apt-get update failed:" "${errors[@]}" "What to do: check the network and /etc/apt, then run  $self  again."; }
fi
# Resolve everything before installing anything.
if ! apt-get install --simulate --no-install-recommends "${install[@]}" >"$log" 2>&1; then
    mapfile -t errors < <(grep -E '^(E:| )' "$log" | head -12)
    stop "apt cannot install this set of packages:" "${errors[@]}" "What to do: fix what apt names (apt-get -f install, held packages), then run  $self  again."
fi

# jackd2 asks whether to enable real-time priority; Wireshark whether users may capture.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections 2>/dev/null || true
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true

say "installing ${install[*]}"
if ! apt-get install -y -q --no-install-recommends "${install[@]}" >"$log" 2>&1; then
    tail -20 "$log" >&2
    # Keep the source when JUCE 8 got installed (apt may need it to finish the job).
    [[ "$(juce_version)" == 8 ]] && added_source=0
    fail "apt-get install failed (its output: $log). Run  sudo apt-get -f install  and then  $self  again."
fi
added_source=0
trap - EXIT
rm -f "$log"

v=$(juce_version)
[[ "$v" == 8 ]] || fail "expected JUCE 8 in $juce_modules, found: $v"
mapfile -t have < <(installed_packages "${packages[@]}")
still=()
for p in "${packages[@]}"; do
    [[ " ${have[*]} " == *" $p "* ]] || still+=("$p")
done
[[ ${#still[@]} -eq 0 ]] || fail "still missing after the install: ${still[*]}"
say "done (JUCE $(awk '/#define JUCE_(MAJOR|MINOR|BUILDNUMBER)_VERSION/ {printf "%s.", $3}' "$juce_modules/juce_core/system/juce_StandardHeader.h" | tr -d '\r' | sed 's/\.$//'))."
if [[ -f "$trixie_list" ]]; then
    say "the Debian 13 source stays for JUCE 8's updates; to remove it:  $remove_hint"
fi
