#!/usr/bin/env bash
# Installs everything Corvane needs to build, run and test on Debian 12.
# Idempotent: on a machine that already has it all, it checks and returns in a second.
set -euo pipefail

JUCE_MODULES=/usr/share/juce/modules
TRIXIE_LIST=/etc/apt/sources.list.d/corvane-trixie.sources
TRIXIE_PIN=/etc/apt/preferences.d/corvane-trixie

# The one list of Debian packages the project uses.
PACKAGES=(
    # toolchain
    build-essential cmake pkg-config ccache clang clang-format libclang-rt-14-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # JUCE's system libraries and headers (bundled zlib/png/jpeg are stripped from Debian's JUCE)
    libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
    libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
    fonts-dejavu-core
    # audio without a sound card, and its measuring tools
    jackd2
    # PipeWire as desktops run it (its JACK library and ALSA device, WirePlumber to link ALSA
    # clients, a D-Bus session bus for WirePlumber), for the tests on those stacks
    pipewire pipewire-bin pipewire-jack pipewire-alsa wireplumber dbus-bin dbus-daemon
    # a real display for GUI tests, window driving and screenshots
    xvfb xauth xdotool imagemagick x11-utils
    # the native file chooser on Linux desktops
    zenity
    # packaging checks and icon rendering, network namespaces for end-to-end tests
    desktop-file-utils librsvg2-bin iproute2 procps python3
    # the Debian package: its dependencies computed, its checks
    dpkg-dev lintian appstream
    # setpriv and prlimit: a test process without the right to real-time scheduling
    util-linux
    # diagnostics: tshark runs the Wireshark dissector's test, gnuplot draws the drift figure
    tshark gnuplot-nox
)

fail() { echo "setup: $*" >&2; exit 1; }

missing_packages() {
    local p name
    for p in "${PACKAGES[@]}"; do
        name=$p
        if ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$name"
        fi
    done
}

juce_version() {
    local h="$JUCE_MODULES/juce_core/system/juce_StandardHeader.h"
    [[ -f "$h" ]] || { echo none; return; }
    awk '/#define JUCE_MAJOR_VERSION/ {print $3}' "$h" | tr -d '\r'
}

mapfile -t missing < <(missing_packages)
if [[ ${#missing[@]} -eq 0 && "$(juce_version)" == 8 ]]; then
    echo "setup: everything is installed (JUCE 8 in $JUCE_MODULES)."
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing: ${missing[*]:-} $([[ "$(juce_version)" == 8 ]] || echo juce-modules-source-data)" >&2
    echo "setup: installing needs root. Run:  sudo bash $(realpath "$0")" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time priority; answer for it.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections 2>/dev/null || true
# Wireshark's capture helper asks whether ordinary users may capture; the tests read files only.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true

# JUCE 8 lives only in Debian 13; its module-source package is architecture-independent and
# has no dependencies. Add that suite from the mirror this machine already uses, pinned low so
# nothing else is ever upgraded from it.
if [[ "$(juce_version)" != 8 && ! -f "$TRIXIE_LIST" ]]; then
    uri=""
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
        uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
    fi
    [[ -n "$uri" ]] || fail "cannot find this machine's Debian mirror in /etc/apt (needed to reach Debian 13 for JUCE 8)"
    cat > "$TRIXIE_LIST" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    cat > "$TRIXIE_PIN" <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
fi

echo "setup: updating package lists"
apt-get update -qq || fail "apt-get update failed; check the network and /etc/apt"

if [[ ${#missing[@]} -gt 0 ]]; then
    echo "setup: installing ${missing[*]}"
    apt-get install -y -qq --no-install-recommends -t bookworm "${PACKAGES[@]}" >/tmp/corvane-setup-apt.log 2>&1 \
        || { tail -30 /tmp/corvane-setup-apt.log >&2; fail "apt-get install failed (log: /tmp/corvane-setup-apt.log)"; }
fi

if [[ "$(juce_version)" != 8 ]]; then
    echo "setup: installing JUCE 8 module sources from trixie"
    apt-get install -y -qq --no-install-recommends -t trixie juce-modules-source-data >/tmp/corvane-setup-juce.log 2>&1 \
        || { tail -30 /tmp/corvane-setup-juce.log >&2; fail "could not install juce-modules-source-data from trixie"; }
fi

v=$(juce_version)
[[ "$v" == 8 ]] || fail "expected JUCE 8 in $JUCE_MODULES, found: $v"
m=$(missing_packages | tr '\n' ' ')
[[ -z "$m" ]] || fail "still missing after install: $m"
echo "setup: done (JUCE $(awk '/#define JUCE_(MAJOR|MINOR|BUILDNUMBER)_VERSION/ {printf "%s.", $3}' "$JUCE_MODULES/juce_core/system/juce_StandardHeader.h" | tr -d '\r' | sed 's/\.$//'))"
