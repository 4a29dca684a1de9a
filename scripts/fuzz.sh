#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for the given number of
# seconds (default 60), starting from the seed corpus kept in fuzz/corpus/<target>.
# New inputs go to build-fuzz/corpus/<target>. A crash, a sanitizer report (other than those
# tests/ubsan.supp names inside JUCE) or a corpus without its target fails the run.
#   bash scripts/fuzz.sh            60 s each
#   bash scripts/fuzz.sh 600 document   10 minutes on the routing document only
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}

bash scripts/setup.sh --test >/dev/null
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [[ ! -f build-fuzz/CMakeCache.txt ]]; then
    cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCORVANE_FUZZ=ON -DCORVANE_SANITIZER=fuzzer -DCORVANE_WITH_UI=OFF \
        -DBUILD_TESTING=OFF -DCORVANE_BUILD_BENCHMARKS=OFF -DCORVANE_WERROR=OFF >/dev/null
fi
cmake --build build-fuzz -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
# Undefined behaviour stops the run, in Corvane's code and in JUCE's alike, except the reports
# inside JUCE that tests/ubsan.supp names with their reasons.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(pwd)/tests/ubsan.supp
status=0
for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    [[ -n "$only" && "$name" != "$only" ]] && continue
    target=build-fuzz/fuzz/fuzz_$(case $name in datagram) echo datagram_reader;; document) echo routing_document;; session) echo session_file;; *) echo "$name";; esac)
    if [[ ! -x "$target" ]]; then
        echo "fuzz: no target $target for the corpus fuzz/corpus/$name" >&2
        status=1
        continue
    fi
    work=build-fuzz/corpus/$name
    mkdir -p "$work"
    echo "== fuzz $name for ${seconds}s"
    log=build-fuzz/fuzz-$name.log
    rc=0
    (cd build-fuzz && "../$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "corpus/$name" "../$corpus") >"$log" 2>&1 || rc=$?
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|SUMMARY)|ERROR' "$log" || true
    if [[ $rc -ne 0 ]] || grep -q 'runtime error:' "$log"; then
        echo "fuzz: $name failed (exit $rc); see $log and the crash-* input in build-fuzz/" >&2
        status=1
    fi
done
if [[ -n "$only" && ! -d "fuzz/corpus/$only" ]]; then
    echo "fuzz: no corpus fuzz/corpus/$only" >&2
    status=1
fi
exit $status
