#!/usr/bin/env bash
# scripts/setup.sh where it must refuse: a system that is not Debian 12, and a Debian 12 whose
# mirror cannot give JUCE 8 (unreachable, or without it). Each runs against a scratch machine
# (CORVANE_SETUP_ROOT: its os-release, apt configuration, dpkg database, keyring and mirror
# below one folder), and each must say what is missing and what to do, exit 1, and leave that
# machine exactly as it was: every file, its content and its mode. Then, on this machine, with
# everything installed, the set-up is a quick no-op.
#   bash tests/SetupCheck.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
setup=$here/scripts/setup.sh
work=$(mktemp -d /tmp/corvane-setup-check.XXXXXX)
chmod 755 "$work" # apt fetches as the user _apt
# gpg starts an agent for the scratch key's home: stop that one before removing its home.
trap '[[ -d "$work/gnupg" ]] && GNUPGHOME=$work/gnupg gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "setup-check: FAIL: $*" >&2; failures=$((failures + 1)); }

# A Debian 12 machine without Corvane's packages: an empty dpkg database, apt's folders as apt
# leaves them, the Debian archive keyring, and a Debian 12 source at $2.
make_machine() {
    local r=$1 uri=$2
    mkdir -p "$r"/etc/apt/{sources.list.d,preferences.d,apt.conf.d} "$r"/var/lib/dpkg \
        "$r"/var/lib/apt/lists/{partial,auxfiles} "$r"/var/cache/apt/archives/partial "$r"/var/log/apt \
        "$r"/usr/share/keyrings
    : >"$r/var/lib/dpkg/status"
    : >"$r/var/lib/apt/lists/lock"
    cp /usr/share/keyrings/debian-archive-keyring.gpg "$r/usr/share/keyrings/"
    cat >"$r/etc/os-release" <<'OS'
PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
OS
    cat >"$r/etc/apt/apt.conf" <<APT
Dir "$r/";
Dir::State::status "$r/var/lib/dpkg/status";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT
    cat >"$r/etc/apt/sources.list.d/debian.sources" <<SRC
Types: deb
URIs: $uri
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    chmod -R a+rX "$r"
    chown _apt:root "$r/var/lib/apt/lists/partial" "$r/var/lib/apt/lists/auxfiles" "$r/var/cache/apt/archives/partial" 2>/dev/null || true
    chmod 700 "$r/var/lib/apt/lists/partial" "$r/var/cache/apt/archives/partial"
}

# Every file and folder of the machine with its mode and content.
snapshot() {
    (cd "$1" && find . -path ./mirror -prune -o -printf '%p %y %m %u\n' | sort
     find . -path ./mirror -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

# expect_refusal <case> <root> <text the message must hold>...
expect_refusal() {
    local name=$1 r=$2 status=0
    shift 2
    local before after
    before=$(snapshot "$r")
    CORVANE_SETUP_ROOT=$r timeout 120 bash "$setup" >"$work/out" 2>"$work/err" || status=$?
    after=$(snapshot "$r")
    echo "--- $name: exit $status"
    sed 's/^/    /' "$work/out" "$work/err"
    [[ $status -eq 1 ]] || fail "$name: exit status $status, not 1"
    local text
    for text in "$@"; do
        grep -qF -- "$text" "$work/out" "$work/err" || fail "$name: the output lacks: $text"
    done
    if [[ "$before" != "$after" ]]; then
        fail "$name: the machine changed:"
        diff <(echo "$before") <(echo "$after") | sed 's/^/    /' >&2 || true
    fi
}

# 1. Not Debian 12: refused before anything else, with what Corvane needs.
for os in 'ID=ubuntu|VERSION_ID="24.04"|PRETTY_NAME="Ubuntu 24.04 LTS"' \
          'ID=debian|VERSION_ID="13"|PRETTY_NAME="Debian GNU/Linux 13 (trixie)"'; do
    r=$work/os-$RANDOM
    make_machine "$r" http://127.0.0.1:1/debian
    tr '|' '\n' <<<"$os" >"$r/etc/os-release"
    name=$(sed -n 's/^PRETTY_NAME="\(.*\)"/\1/p' "$r/etc/os-release")
    expect_refusal "$name" "$r" "this is $name" "written for Debian 12 (bookworm) and changed nothing" \
        "build-essential cmake" "JUCE 8's module sources" "/usr/share/juce/modules"
done

# 2. Debian 12 whose mirror cannot be reached (nothing listens on 127.0.0.1:1): the plan is
#    shown first, the source it added is taken back, and the message says what to do.
r=$work/unreachable
make_machine "$r" http://127.0.0.1:1/debian
expect_refusal "Debian 12, mirror unreachable" "$r" \
    "etc/apt/sources.list.d/corvane-trixie.sources" "Pin-Priority: 100" "to remove that source later:" \
    "Debian 13 (trixie) cannot be reached at http://127.0.0.1:1/debian" "Connection refused" "What to do:"

# 3. Debian 12 whose mirror answers, signed, but carries no JUCE 8 in trixie (a local mirror
#    signed by a key made here, which this machine's keyring holds instead of Debian's).
r=$work/nojuce
mirror=$r/mirror
make_machine "$r" "file:$mirror"
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "Corvane set-up test" ed25519 sign never 2>/dev/null
gpg --batch --quiet --export >"$r/usr/share/keyrings/debian-archive-keyring.gpg"
for suite in bookworm trixie; do
    d=$mirror/dists/$suite
    mkdir -p "$d/main/binary-amd64" "$d/main/binary-all"
    # A mirror's trixie without JUCE: one unrelated package.
    printf 'Package: hello\nVersion: 2.10-3\nArchitecture: amd64\nFilename: pool/main/h/hello/hello_2.10-3_amd64.deb\nSize: 1\nDescription: a package\n' \
        >"$d/main/binary-amd64/Packages"
    : >"$d/main/binary-all/Packages"
    {
        printf 'Origin: Debian\nLabel: Debian\nCodename: %s\nDate: %s\nArchitectures: amd64 all\nComponents: main\nSHA256:\n' "$suite" "$(date -Ru)"
        for f in main/binary-amd64/Packages main/binary-all/Packages; do
            printf ' %s %s %s\n' "$(sha256sum <"$d/$f" | cut -d' ' -f1)" "$(stat -c %s "$d/$f")" "$f"
        done
    } >"$d/Release"
    gpg --batch --quiet --yes --clearsign -o "$d/InRelease" "$d/Release"
done
chmod -R a+rX "$mirror" "$r/usr/share/keyrings"
expect_refusal "Debian 12, mirror without JUCE 8" "$r" \
    "etc/apt/preferences.d/corvane-trixie" "reading Debian 13's package list from file:$mirror" \
    "it offers no JUCE 8 (juce-modules-source-data candidate: none)" "What to do:"

# 4. This machine, everything installed: nothing to do, in about a second.
start=$(date +%s%N)
out=$(bash "$setup" --test 2>&1) || fail "set-up on this machine: $out"
ms=$((($(date +%s%N) - start) / 1000000))
echo "--- this machine, test level: $out ($ms ms)"
grep -q "everything is installed (test level" <<<"$out" || fail "set-up on this machine did not find everything installed: $out"

[[ $failures -eq 0 ]] || { echo "setup-check: $failures failure(s)" >&2; exit 1; }
echo "setup-check: refusals leave the machine as it was; an installed machine is a no-op"
