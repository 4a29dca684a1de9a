#!/usr/bin/env bash
# Installs what is missing, builds Corvane and runs every test:
#   1. the plain build (build/): every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (build-address/): every test again;
#   3. ThreadSanitizer (build-thread/, the engine alone): the engine tests;
#   4. a short smoke run of each fuzz target (build-fuzz/, clang + libFuzzer).
# Any sanitizer report fails the run, and so does a test that skips where this kind of machine
# can run it (see allowed_skips below).
#
#   bash scripts/test.sh                 all of the above
#   bash scripts/test.sh --quick         the plain pass only
#   CORVANE_SANITIZER=address bash scripts/test.sh   one sanitizer pass only (address|thread)
# Further arguments go to ctest (e.g. -L jack, -R Engine).
#
# As root (CI, or a musician running it as root) the whole run happens in a private mount
# namespace with a /dev/shm of its own. JACK keeps its servers' sockets, semaphores and its
# registry of at most 8 servers for the whole machine there: this way the suite's servers never
# meet another checkout's suite or a default jackd the machine runs, the suite has all 8
# entries to itself, and whatever a crashed test leaves there goes with the namespace. As
# another user (who may not mount) the suite shares /dev/shm with the machine: its tests still
# see only servers they started themselves (tests/support/TestSupport.h), but JACK's 8 entries
# are shared with every jackd on the machine. CORVANE_TEST_NAMESPACE=0 runs without one.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${CORVANE_TEST_NAMESPACE:-1}" == 1 && $(id -u) -eq 0 ]]; then
    if unshare --mount --propagation private -- mount -t tmpfs tmpfs /dev/shm 2>/dev/null; then
        export CORVANE_TEST_NAMESPACE=inside
        exec unshare --mount --propagation private -- \
            bash -c 'mount -t tmpfs -o mode=1777 corvane-test-shm /dev/shm && exec bash "$@"' bash "$(pwd)/scripts/test.sh" "$@"
    fi
    echo "note: no private mount namespace here; the tests share /dev/shm with the machine" >&2
fi

quick=0
if [[ "${1:-}" == "--quick" ]]; then
    quick=1
    shift
fi

bash scripts/setup.sh --test

echo "== format check"
mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'fuzz/*.cpp' 'probe/*.cpp' 'probe/*.h' 2>/dev/null || true)
if [[ ${#sources[@]} -eq 0 ]]; then
    mapfile -t sources < <(find src tests bench fuzz probe -name '*.cpp' -o -name '*.h' 2>/dev/null)
fi
if ! clang-format --style=file --dry-run --Werror "${sources[@]}"; then
    echo "format check failed: run  clang-format -i --style=file <files>" >&2
    exit 1
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$(pwd)/tests/ubsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/tsan.supp}
# JACK and X want a writable runtime folder.
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/corvane-runtime.XXXXXX)}

# Servers a crashed test left behind, stopped by PID, and only this checkout's. (A test stops its
# own servers, and a test process that dies takes them along; this is for what remains.) Each
# JACK server slot's lock file in a build folder of this checkout names the PID and name of the
# slot's last server: one whose lock no test holds any longer, and whose process is still that
# jackd, is stopped.
cleanup() {
    local lock pid name
    for lock in build*/jack-slots/slot-*.lock; do
        [[ -f "$lock" ]] || continue
        flock -n "$lock" true 2>/dev/null || continue
        read -r pid name <"$lock" 2>/dev/null || continue
        [[ "$pid" =~ ^[0-9]+$ && -n "$name" ]] || continue
        if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -Eq -- "^([^ ]*/)?jackd .*-n $name "; then
            kill "$pid" 2>/dev/null || true
        fi
    done
}
trap cleanup EXIT

# run_pass <build folder> <sanitizer or empty> <ON|OFF: with the user interface> [ctest args]
run_pass() {
    local build=$1 sanitizer=$2 ui=$3
    shift 3
    # A build folder first configured for running only (scripts/run.sh before the test tools
    # were installed) has no tests yet: configure it again.
    if [[ ! -f "$build/CMakeCache.txt" || ! -d "$build/tests" ]]; then
        cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCORVANE_SANITIZER="$sanitizer" -DCORVANE_WITH_UI="$ui" \
            -DCORVANE_BUILD_BENCHMARKS="$([[ -z "$sanitizer" ]] && echo ON || echo OFF)"
    fi
    echo "== build ($build)"
    cmake --build "$build" -j "$(nproc)"

    echo "== tests ($build)"
    # --no-tests=error: a filter that matches nothing is a failure, not a green run.
    local run_ctest=(ctest --test-dir "$build" --output-on-failure --no-tests=error -j 2 "$@")
    # PipeWire's ALSA plugin, which ALSA loads whenever JUCE scans or opens its default device,
    # keeps what it allocates in its own globals, and ALSA unloads it again: LeakSanitizer then
    # sees that memory without the module that holds it and reports it, in every process of the
    # pass. Kept loaded from the start, it is reachable, as it is in a process that never
    # unloads it. (The sanitizer must otherwise be first in the library list.)
    local pipewire_alsa=/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pipewire.so
    if [[ "$sanitizer" == address && -f "$pipewire_alsa" ]]; then
        run_ctest=(env "LD_PRELOAD=$pipewire_alsa" "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0" "${run_ctest[@]}")
    fi
    local rc=0
    if [[ -z "${DISPLAY:-}" ]]; then
        # A private X display for the GUI tests; -noreset keeps atoms alive between clients.
        xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "${run_ctest[@]}" | tee "$build/ctest.log" || rc=$?
    else
        "${run_ctest[@]}" | tee "$build/ctest.log" || rc=$?
    fi
    logs+=("$build/ctest.log")
    if [[ $rc -ne 0 ]]; then
        summary "${logs[@]}"
        exit "$rc"
    fi
}

# Tests that may skip on this kind of machine, with the reason. Any other skip fails the run:
# ctest counts a skipped test as passed, so a fixture that quietly stops working would
# otherwise hide every test behind it.
#   the kernel here has no netem (sch_netem), so the lossy and jittery links cannot be made
allowed_skips='^Links/EndToEndBetweenNamespaces\.[A-Za-z]*/(OnePercentLoss|TwoMillisecondJitter)$'

logs=()

# Skipped tests of a ctest log, one name a line (without the "  # GetParam() = ..." that
# ctest shows after a parameterised test's name).
skipped_in() { sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$1" | sed 's/  # GetParam() = .*//'; }

# The closing line for all passes together, from each pass's ctest summary, after the names of
# the tests that skipped. Returns non-zero when a test skipped that must not.
summary() {
    local total=0 failed=0 skipped=0 t f log name status=0
    for log in "$@"; do
        [[ -f "$log" ]] || continue
        f=0 t=0
        read -r f t < <(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -1) || true
        failed=$((failed + ${f:-0}))
        total=$((total + ${t:-0}))
        while read -r name; do
            [[ -n "$name" ]] || continue
            skipped=$((skipped + 1))
            if [[ "$name" =~ $allowed_skips ]]; then
                echo "skipped ($(dirname "$log")): $name (allowed: this kernel has no netem)"
            else
                echo "skipped ($(dirname "$log")): $name  <- this machine can run it: a skip here fails the run" >&2
                status=1
            fi
        done < <(skipped_in "$log")
    done
    echo "corvane: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
    return $status
}

if [[ -n "${CORVANE_SANITIZER:-}" ]]; then
    ui=ON
    [[ "$CORVANE_SANITIZER" == thread ]] && ui=OFF
    run_pass "build-$CORVANE_SANITIZER" "$CORVANE_SANITIZER" "$ui" "$@"
    summary "${logs[@]}"
    exit
fi

run_pass build "" ON "$@"
if [[ $quick -eq 1 ]]; then
    summary "${logs[@]}"
    exit
fi

run_pass build-address address ON "$@"
run_pass build-thread thread OFF "$@"
echo "== fuzz smoke runs"
fuzz_status=0
bash scripts/fuzz.sh 20 || fuzz_status=$?
summary "${logs[@]}" || exit 1
[[ $fuzz_status -eq 0 ]] || { echo "fuzz smoke runs failed" >&2; exit "$fuzz_status"; }
