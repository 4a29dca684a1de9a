#!/usr/bin/env bash
# Installs what is missing, builds Corvane and runs every test.
#   scripts/test.sh                 plain build, all tests
#   CORVANE_SANITIZER=address scripts/test.sh   the same under ASan+UBSan (build-asan/)
#   CORVANE_SANITIZER=thread  scripts/test.sh   under TSan (build-tsan/)
# Extra arguments go to ctest (e.g. -L jack, -R Engine).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

echo "== format check"
mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'fuzz/*.cpp' 2>/dev/null || true)
if [[ ${#sources[@]} -eq 0 ]]; then
    mapfile -t sources < <(find src tests bench -name '*.cpp' -o -name '*.h' 2>/dev/null)
fi
if ! clang-format --style=file --dry-run --Werror "${sources[@]}"; then
    echo "format check failed: run  clang-format -i --style=file <files>" >&2
    exit 1
fi

sanitizer=${CORVANE_SANITIZER:-}
build=${CORVANE_BUILD_DIR:-build${sanitizer:+-$sanitizer}}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZER="$sanitizer"
fi
echo "== build ($build)"
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# JACK and X want a writable runtime folder.
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/corvane-runtime.XXXXXX)}

echo "== tests ($build)"
run_ctest=(ctest --test-dir "$build" --output-on-failure -j 2 "$@")
if [[ -z "${DISPLAY:-}" ]]; then
    # A private X display for the GUI tests; -noreset keeps atoms alive between clients.
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "${run_ctest[@]}"
else
    "${run_ctest[@]}"
fi
