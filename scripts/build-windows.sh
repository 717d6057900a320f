#!/usr/bin/env bash
# Cross-builds the native 64-bit Windows program on Debian 12 (as root: it
# installs mingw-w64 with POSIX threads and Wine if missing) into build/windows,
# statically linked so that it needs only the system's own DLLs. With --test it
# then runs the tests through Wine.
#   usage: bash scripts/build-windows.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libgtest-dev cmake ninja-build xvfb xauth zip)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Wine keeps its own prefix in the build folder, quiet.
export WINEPREFIX="$PWD/build/windows-prefix" WINEDEBUG=-all
# This prefix's Wine server only (the prefix names it): ended, and waited for.
stop_wine() {
    /usr/lib/wine/wineserver64 -k 2>/dev/null || true
    /usr/lib/wine/wineserver64 -w 2>/dev/null || true
}
# Wine's first start in a prefix sets it up; bounded, as anything Wine runs.
start_wine() {
    mkdir -p "$WINEPREFIX"
    stop_wine
    /usr/lib/wine/wineserver64 -p
    timeout 300 /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 </dev/null || true
}
# The compiler cache where the caller set one up (CI does).
launcher=()
if [ -n "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_WERROR=ON -DTRV_BUILD_LINUX_MIDI=OFF \
    -DTRV_BUILD_BENCH=ON >/dev/null
if [ "${1:-}" != "--test-only" ]; then
    # Two tools of the build (the stand-in images, the resource script) run
    # through Wine: on a server of this prefix started first and kept until the
    # build ends, not one that each run starts and leaves as the next comes (a
    # run beside busy loops once found a server it could not reach).
    trap stop_wine EXIT  # also when the build is cut short
    start_wine
    build_status=0
    cmake --build build/windows -j "$(nproc)" || build_status=$?
    stop_wine
    trap - EXIT
    [ "$build_status" = 0 ] || exit "$build_status"
fi

if [ "${1:-}" = "--test" ]; then
    # The window tests need an X server for Wine; without a display, one of our own.
    if [ -z "${DISPLAY:-}" ]; then
        exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --test-only
    fi
    set -- --test-only
fi
if [ "${1:-}" = "--test-only" ]; then
    # One Wine server for the whole run (ours: this prefix's), and Wine's own
    # background processes started now, outside any test: started by the first
    # test, they would keep its output open and CTest would wait for it in vain.
    # A server left from an earlier run of this prefix goes first (the test
    # lists are read when CTest runs, on this run's server).
    trap stop_wine EXIT
    start_wine
    # The fault campaign runs its clock at 0.1 here (see fault_campaign.cpp): 25
    # seeds a slice keep the stage within a few minutes.
    (cd build/windows && TRV_CAMPAIGN_SEEDS=25 ctest --output-on-failure -j "$(nproc)")
fi
