#!/usr/bin/env bash
# Builds Corvane's Debian package from this checkout:
#   bash scripts/package.sh        ->  build/corvane_<version>_amd64.deb
# Installing it, on this machine or on any other Debian 12 (which then needs no compiler and no
# extra apt source; apt fetches its few libraries from Debian 12):
#   sudo apt install ./build/corvane_1.0.0_amd64.deb
# Removing it (it leaves nothing behind; ~/.config/Corvane, the user's session, stays):
#   sudo apt remove corvane
set -euo pipefail
cd "$(dirname "$0")/.."

setup_status=0
bash scripts/setup.sh || setup_status=$?
if [[ $setup_status -eq 2 && $(id -u) -ne 0 ]] && command -v sudo >/dev/null; then
    sudo bash scripts/setup.sh
elif [[ $setup_status -ne 0 ]]; then
    exit "$setup_status"
fi

build=${CORVANE_BUILD_DIR:-build}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
echo "package: building (the first build compiles JUCE and takes a few minutes)"
cmake --build "$build" -j "$(nproc)"
# CPack installs the build into a staging folder, strips it and packs it.
cpack --config "$build/CPackConfig.cmake" -B "$build" >"$build/cpack.log" 2>&1 \
    || { tail -30 "$build/cpack.log" >&2; echo "package: cpack failed (log: $build/cpack.log)" >&2; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$build/corvane_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || { echo "package: cpack made no $deb" >&2; exit 1; }
echo "package: $deb"
echo "package: install it with:  sudo apt install ./$deb"
