#!/usr/bin/env bash
# Installs the Debian 12 packages that a command needs (as root), in one apt run:
#   demo   what scripts/run-demo.sh needs: the compiler, CMake, Qt, the dialog
#          font, and a virtual display with the tools that press a key on it and
#          take the screenshot;
#   all    (the default) that and everything the tests need: GoogleTest, JACK
#          and ALSA's headers, the sanitizers' and fuzzers' compiler, the VM, the
#          Windows cross build and Wine, the package build and its checks.
# Packages already installed are left alone, so a prepared machine skips apt.
#   usage: bash scripts/install-deps.sh [demo|all]
set -euo pipefail

demo=(
    cmake ninja-build g++
    qt6-base-dev fonts-ipafont-gothic
    xvfb xdotool imagemagick python3
)
tests=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xauth
    jackd2 libjack-jackd2-dev libasound2-dev
    procps pkgconf
    qemu-system-x86 busybox-static kmod cpio
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 zip
    build-essential dpkg-dev debhelper lintian appstream desktop-file-utils
    ccache
)

case "${1:-all}" in
    demo) packages=("${demo[@]}") ;;
    all) packages=("${demo[@]}" "${tests[@]}") ;;
    *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Run as root (or install these packages first): ${missing[*]}" >&2
        exit 1
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
