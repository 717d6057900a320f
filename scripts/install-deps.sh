#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (as root),
# all in one apt run: the Windows cross build, Wine, the VM and the package checks too.
# Packages already installed are left alone, so a prepared machine skips apt.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev xvfb xauth fonts-ipafont-gothic imagemagick
    jackd2 libjack-jackd2-dev libasound2-dev
    python3 procps pkgconf xdotool
    qemu-system-x86 busybox-static kmod cpio
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 zip
    lintian appstream ccache
)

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
