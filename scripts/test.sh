#!/usr/bin/env bash
# Builds and runs every test on a fresh Debian 12 machine:
#   1. a release build with warnings as errors, all tests;
#   1a. the Debian package: built, checked by lintian, installed, run, removed;
#   1b. in a virtual machine with the ALSA sequencer and USB MIDI devices, the
#      end-to-end tests there;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build, all tests;
#   3. a ThreadSanitizer build: the threaded and window tests, the MIDI contract
#      tests and the end-to-end tests over JACK (the updater and the simulated
#      devices built with it too);
#   4. the native Windows build (mingw-w64), its tests run through Wine;
#   5. the libFuzzer targets under ASan, about a minute each.
# Set TRV_QUICK=1 to run only step 1 without the slow real-time tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
export XDG_RUNTIME_DIR=$(mktemp -d)
export QT_QPA_PLATFORM=offscreen
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

configure_and_build() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # dir, extra ctest args...
    local dir=$1; shift
    (cd "$dir" && ctest --output-on-failure -j "$jobs" -LE "jack|vm" "$@")
    # The end-to-end tests over a JACK server one at a time: each starts the server.
    if [ "$(cd "$dir" && ctest -N -L '^jack$' | tail -1)" != "Total Tests: 0" ]; then
        (cd "$dir" && ctest --output-on-failure -L '^jack$')
    fi
}

step() { echo; echo "==== $* ===="; }

step "Release build (-Wall -Wextra -Werror) and all tests"
configure_and_build build/ci-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_WERROR=ON
if [ "${TRV_QUICK:-0}" = 1 ]; then
    (cd build/ci-release && ctest --output-on-failure -j "$jobs" -LE "realtime|jack|vm")
    exit 0
fi
run_ctest build/ci-release

step "The Debian package: built, lintian, installed, run, removed"
bash scripts/package-test.sh build/ci-release

step "The ALSA sequencer and USB MIDI devices, in a virtual machine"
# Debian's own kernel under QEMU with this machine's root shared read-only:
# three USB MIDI devices (gadgets on dummy_hcd, bound by snd-usb-audio), the
# window under Xvfb, the MIDI contract tests on ALSA (scripts/vm/vm_run.py).
(cd build/ci-release && ctest --output-on-failure -L '^vm$')

step "AddressSanitizer + UndefinedBehaviorSanitizer build, all tests"
configure_and_build build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DTRV_SANITIZE=address,undefined -DTRV_BUILD_BENCH=OFF
TRV_CAMPAIGN_SEEDS=40 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
    run_ctest build/ci-asan

step "ThreadSanitizer build: threaded, window, MIDI contract and JACK end-to-end tests"
configure_and_build build/ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_SANITIZE=thread -DTRV_BUILD_BENCH=OFF
# A report ends the process with status 66, which the tests see (a child's too).
# die_after_fork=0: the tests start processes after they have threads; the
# children exec at once.
TRV_CAMPAIGN_SEEDS=20 \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$root/tests/tsan.supp" \
    run_ctest build/ci-tsan -L "threaded|gui"

step "Windows build (mingw-w64), the unit, protocol and engine tests through Wine"
bash scripts/build-windows.sh --test

step "Fuzzing (libFuzzer + ASan), bounded"
CC=clang CXX=clang++ configure_and_build build/ci-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_FUZZ=ON -DTRV_SANITIZE=address,undefined \
    -DTRV_BUILD_APP=OFF -DTRV_BUILD_TESTS=OFF -DTRV_BUILD_BENCH=OFF -DTRV_BUILD_RTMIDI=OFF
for target in fuzz_dispatcher fuzz_unpack7; do
    corpus=$(mktemp -d)
    build/ci-fuzz/tests/fuzz/$target -max_total_time="${TRV_FUZZ_SECONDS:-60}" -max_len=20000 "$corpus"
    rm -rf "$corpus"
done

echo
echo "All test stages passed (release, package, VM, ASan+UBSan, TSan, Windows under Wine, fuzzing)."
echo "stages: 7 passed, 0 failed"
