#!/usr/bin/env bash
# Builds and runs every test on a fresh Debian 12 machine (as root):
#   release   a plain Release build with warnings as errors, all tests;
#   package   the Debian package: built, checked by lintian and appstreamcli,
#             installed, run, removed;
#   vm        the ALSA sequencer and USB MIDI devices in a virtual machine;
#   asan      an AddressSanitizer + UndefinedBehaviorSanitizer build, all tests
#             but those that only repeat per process what the release stage
#             ran (label "once": twenty copies, real-time waits, instance files);
#   tsan      a ThreadSanitizer build: the threaded, window, MIDI contract and
#             JACK end-to-end tests, less the "once" ones;
#   windows   the native Windows build (mingw-w64), its tests through Wine;
#   fuzz      the libFuzzer targets under ASan, from the committed seed inputs.
# Builds take the processor and most tests wait, so the stages run in four
# lanes side by side: the builds one after the other (then the fuzzers), the
# VM, and the test stages in two lanes, each stage once its build is done. Each test stage
# runs in a namespace of its own (a private /dev/shm for its JACK servers, its
# own abstract sockets for the port claims, its own runtime folder), so that
# stages running at once cannot meet. A table of seconds per stage ends the run.
# TRV_QUICK=1 runs only the release build and its tests without the slow ones.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
run_start=$(date +%s)

bash scripts/install-deps.sh all

jobs=$(nproc)
ci=$root/build/ci
rm -rf "$ci"
mkdir -p "$ci"
export QT_QPA_PLATFORM=offscreen
# A compiler cache kept between runs on the same machine; a new machine starts cold.
if command -v ccache >/dev/null; then
    export CCACHE_DIR=${CCACHE_DIR:-/var/cache/trv-ccache} CCACHE_BASEDIR=$root CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
else
    launcher=()
fi
# The VM's kernel, extracted once per machine.
export TRV_VM_CACHE=${TRV_VM_CACHE:-/var/cache/trv-vm}

# Stages run in their own mount and network namespaces where the machine allows it.
if [ "$(id -u)" = 0 ] && unshare -m -n -i true 2>/dev/null; then isolate=1; else isolate=0; fi

configure_and_build() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja -DTRV_WERROR=ON "${launcher[@]}" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Runs a command with a private /dev/shm (JACK's sockets and shared memory), its
# own abstract sockets (the port claims), its own System V IPC (JACK's registry
# lock: a server stopped on purpose in one stage must not stall another's) and
# its own runtime folder; the folder is removed afterwards.
isolated() {
    local runtime
    runtime=$(mktemp -d)
    local status=0
    if [ $isolate = 1 ]; then
        XDG_RUNTIME_DIR=$runtime unshare -m -n -i sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' isolated "$@" ||
            status=$?
    else
        XDG_RUNTIME_DIR=$runtime "$@" || status=$?
    fi
    rm -rf "$runtime"
    return $status
}

# All tests of a build but the JACK and VM ones side by side, then the JACK
# ones one at a time (each starts a server). Several -L options must all
# match, several -LE options must all match to exclude: hence one of each.
run_ctest() {  # dir, label regex to run ("" for all), label regex to leave out
    local dir=$1 only=${2:-} skip=${3:+|$3}
    local select=()
    [ -n "$only" ] && select=(-L "$only")
    local status=0
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" "${select[@]}" -LE "jack|vm$skip") || status=1
    # Run even after a failure above, so that one run shows every failure.
    if [ "$(cd "$dir" && ctest -N -L '^jack$' -LE "vm$skip" | tail -1)" != "Total Tests: 0" ]; then
        # The stages take turns at their JACK tests. A JACK server's cycle waits
        # for every client, and the ASan and TSan stages' JACK tests, with
        # sanitizer-built clients, ran at the same time on two cores beside a
        # build: twice that run failed on a bound (an output's open found the
        # server stopped; a program found no server it should have waited on).
        (cd "$dir" && flock "$ci/jack.lock" ctest --output-on-failure -L '^jack$' -LE "vm$skip") || status=1
    fi
    return $status
}

# A stage: its output goes to a log that is printed whole when it ends, its
# seconds and result to the table. A stage that outlives its bound is ended and
# fails by name.
stage() {  # name, bound in seconds, function and arguments...
    local name=$1 bound=$2; shift 2
    local log=$ci/$name.log start status=0
    start=$(date +%s)
    timeout --kill-after=30 "$bound" bash -c "set -euo pipefail; $(declare -f); $(declare -p root jobs ci isolate launcher); \"\$@\"" \
        stage "$@" >"$log" 2>&1 </dev/null || status=$?
    local seconds=$(( $(date +%s) - start ))
    [ $status = 124 ] && echo "stage $name: ended after its bound of $bound s" >>"$log"
    {
        flock 9
        echo
        echo "==== $name: $( [ $status = 0 ] && echo passed || echo "FAILED ($status)" ) in $seconds s ===="
        cat "$log"
        printf '%s\t%s\t%s\t%s\n' "$name" $(( start - run_start )) "$seconds" \
            "$( [ $status = 0 ] && echo passed || echo failed )" >>"$ci/table.tsv"
    } 9>"$ci/print.lock"
    if [ $status = 0 ]; then touch "$ci/$name.ok"; else touch "$ci/$name.failed"; fi
    return 0
}

# Waits for a stage to end; false when it failed.
await() {
    until [ -e "$ci/$1.ok" ] || [ -e "$ci/$1.failed" ]; do sleep 2; done
    [ -e "$ci/$1.ok" ]
}

# ---------------------------------------------------------------- the stages

build_release() { configure_and_build build/ci-release -DCMAKE_BUILD_TYPE=Release; }
test_release() { isolated bash -c "set -euo pipefail; $(declare -f run_ctest); $(declare -p jobs ci); run_ctest build/ci-release"; }
test_package() { isolated bash scripts/package-test.sh build/ci-release; }
# Debian's own kernel under QEMU with this machine's root shared read-only: three
# USB MIDI devices (gadgets on dummy_hcd, bound by snd-usb-audio), the window
# under Xvfb, the MIDI contract tests on ALSA (scripts/vm/vm_run.py); then, in a
# boot of its own, twenty devices over USB/IP and twenty copies of trv-update. Not in
# namespaces of its own: everything runs inside the VM, and the first run on a
# machine downloads the kernel package.
test_vm() { (cd build/ci-release && ctest --output-on-failure -L '^vm$'); }

# ASan at -O1: its checks are the same, and the tests run about twice as fast as at -O0.
build_asan() {
    configure_and_build build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
        -DTRV_SANITIZE=address,undefined -DTRV_BUILD_BENCH=OFF
}
test_asan() {
    TRV_CAMPAIGN_SEEDS=${TRV_CAMPAIGN_SEEDS_ASAN:-40} ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
        isolated bash -c "set -euo pipefail; $(declare -f run_ctest); $(declare -p jobs ci); run_ctest build/ci-asan '' once"
}
build_tsan() {
    configure_and_build build/ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_SANITIZE=thread -DTRV_BUILD_BENCH=OFF
}
# A report ends the process with status 66, which the tests see (a child's too).
# tests/tsan.supp names only races inside libraries built without ThreadSanitizer
# (Qt, X11, GLib, JACK's ring buffer), whose own locks it cannot see.
# die_after_fork=0: the tests start processes after they have threads; the
# children exec at once.
test_tsan() {
    TRV_CAMPAIGN_SEEDS=${TRV_CAMPAIGN_SEEDS_TSAN:-20} \
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$root/tests/tsan.supp" \
        isolated bash -c "set -euo pipefail; $(declare -f run_ctest); $(declare -p jobs ci); run_ctest build/ci-tsan 'threaded|gui' once"
}
build_windows() { bash scripts/build-windows.sh; }
test_windows() { isolated bash scripts/build-windows.sh --test; }
build_fuzz() {
    CC=clang CXX=clang++ configure_and_build build/ci-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_FUZZ=ON \
        -DTRV_SANITIZE=address,undefined -DTRV_BUILD_APP=OFF -DTRV_BUILD_TESTS=OFF -DTRV_BUILD_BENCH=OFF \
        -DTRV_BUILD_LINUX_MIDI=OFF
}
# Both targets at once, each from its committed seed inputs: libFuzzer writes
# what it finds to the first folder and only reads the second.
run_fuzz() {
    local pids=() target corpus status=0
    for target in fuzz_dispatcher fuzz_unpack7; do
        corpus=$ci/corpus-$target
        mkdir -p "$corpus"
        build/ci-fuzz/tests/fuzz/$target -max_total_time="${TRV_FUZZ_SECONDS:-60}" -max_len=20000 \
            -print_final_stats=1 "$corpus" "$root/tests/fuzz/corpus/$target" >"$ci/fuzz-$target.txt" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    for target in fuzz_dispatcher fuzz_unpack7; do
        echo "--- $target"; tail -20 "$ci/fuzz-$target.txt"
    done
    return $status
}

# ---------------------------------------------------------------- the run

stage release-build 1500 build_release
if [ "${TRV_QUICK:-0}" = 1 ]; then
    await release-build
    (cd build/ci-release && ctest --output-on-failure -j "$jobs" -LE "realtime|jack|vm|once")
    exit 0
fi

if await release-build; then
    # Bounds: about twice what each stage takes on a quiet machine, so that a
    # hang ends its stage within minutes and by name (ASan's and TSan's with the
    # other's JACK tests added, which they may wait for).
    builds_lane() {
        stage asan-build 1200 build_asan
        stage tsan-build 1200 build_tsan
        stage windows-build 1200 build_windows
        stage fuzz-build 900 build_fuzz
        if await fuzz-build; then stage fuzz 300 run_fuzz; fi
    }
    # The test stages in two lanes, each taking its stages as their builds finish.
    tests_lane_a() {
        stage release 1500 test_release
        if await asan-build; then stage asan 1800 test_asan; fi
    }
    tests_lane_b() {
        stage package 600 test_package
        if await tsan-build; then stage tsan 1800 test_tsan; fi
        if await windows-build; then stage windows 900 test_windows; fi
    }
    if [ $isolate = 1 ]; then
        builds_lane & builds=$!
        tests_lane_a & lane_a=$!
        tests_lane_b & lane_b=$!
        stage vm 1000 test_vm
        wait $builds $lane_a $lane_b
    else
        # Without namespaces the stages would share JACK servers and port claims.
        builds_lane
        tests_lane_a
        tests_lane_b
        stage vm 1000 test_vm
    fi
fi

# ---------------------------------------------------------------- the table

total=$(( $(date +%s) - run_start ))
# A stage that never ran (its build failed, or its lane died) counts as failed.
expected=(release-build release package vm asan-build asan tsan-build tsan windows-build windows fuzz-build fuzz)
[ "${TRV_QUICK:-0}" = 1 ] && expected=(release-build)
for name in "${expected[@]}"; do
    if ! cut -f1 "$ci/table.tsv" 2>/dev/null | grep -qx "$name"; then
        printf '%s\t%s\t%s\t%s\n' "$name" - - failed >>"$ci/table.tsv"
        echo "stage $name: did not run"
    fi
done
passed=$(grep -c $'\tpassed$' "$ci/table.tsv" || true)
failed=$(grep -c $'\tfailed$' "$ci/table.tsv" || true)
echo
echo "Seconds per stage (stages run side by side: 'from' is when each began):"
printf '  %-14s %6s %8s  %s\n' stage from seconds result
sort -t $'\t' -k2,2n "$ci/table.tsv" | while IFS=$'\t' read -r name from seconds result; do
    printf '  %-14s %6s %8s  %s\n' "$name" "$from" "$seconds" "$result"
done
printf '  %-14s %6s %8s\n' "whole run" 0 "$total"
echo
echo "stages: $passed passed, $failed failed"
[ "$failed" = 0 ]
