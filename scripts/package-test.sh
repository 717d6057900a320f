#!/usr/bin/env bash
# The Debian package as Debian builds it and a user gets it: built with
# dpkg-buildpackage from a copy of the source tree in BUILD_DIR/deb, checked by
# lintian (--pedantic, infos too: no error, no hardening tag, no warning but the
# first upload's), appstreamcli and desktop-file-validate, installed with apt,
# its programs run from the installed paths (the window under an X server of
# our own), then removed with nothing left behind. Installs into the system: for
# CI machines (as root).
#   usage: bash scripts/package-test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
package=merq-trv62-updater

for p in build-essential dpkg-dev debhelper lintian appstream desktop-file-utils xvfb xauth xdotool; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p" >/dev/null
done
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    echo "package-test: $package is installed on this machine already; not touching it" >&2
    exit 1
fi

# dpkg-buildpackage builds inside the source tree and writes the package beside
# it: a copy of the tree (without build folders) keeps both inside BUILD_DIR.
work=$build/deb
rm -rf "$work"
mkdir -p "$work/src"
tar -C "$root" --exclude=./.git --exclude=./build --exclude=./out -cf - . | tar -C "$work/src" -xf -
echo "--- dpkg-buildpackage -us -uc -b"
# The compiler cache, where there is one, through its compiler names.
[ -d /usr/lib/ccache ] && export PATH=/usr/lib/ccache:$PATH
if ! (cd "$work/src" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
    tail -50 "$work/build.log"
    echo "package-test: dpkg-buildpackage failed (whole log: $work/build.log)"
    exit 1
fi
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
deb=$work/${package}_${version}_$(dpkg --print-architecture).deb
changes=$work/${package}_${version}_$(dpkg --print-architecture).changes
[ -f "$deb" ] || { echo "package-test: no $deb"; ls "$work"; exit 1; }
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
project_version=$(sed -n 's/^project(TrvUpdater VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "${version%-*}" = "$project_version" ] ||
    { echo "package-test: debian/changelog's $version is not the project's $project_version"; exit 1; }
dpkg-deb -f "$deb" Recommends | grep -qw fonts-ipafont-gothic ||
    { echo "package-test: the package does not recommend fonts-ipafont-gothic (the window's font)"; exit 1; }

# lintian's report on FILE into REPORT; false (with a word) where lintian
# itself did not run through.
lintian_report() {
    local status=0
    lintian --pedantic -I --tag-display-limit 0 --fail-on none "$1" >"$2" 2>&1 || status=$?
    sed -i '/running with root privileges/d' "$2"
    [ $status -eq 0 ] || { cat "$2"; echo "package-test: lintian failed on $(basename "$1") (status $status)"; return 1; }
}
# The package's rules that REPORT shows broken, one line each: errors, missing
# hardening, a library search path in a program, warnings but the first upload's.
lintian_breaches() {
    if grep -q '^E:' "$1"; then echo "errors"; fi
    if grep -q 'hardening-' "$1"; then echo "missing hardening"; fi
    if grep -q 'custom-library-search-path' "$1"; then echo "an RPATH"; fi
    if awk '/^W:/ && !/initial-upload-closes-no-bugs/ { found = 1 } END { exit !found }' "$1"; then echo "warnings"; fi
}

# A positive control: a package that breaks every one of those rules (an
# unhardened program with a RUNPATH, no copyright file, a short description)
# must be seen to break each, or the check could not fail on ours either (a
# lintian that checks nothing reports nothing).
echo "--- lintian on a package it must reject"
bad=$work/lintian-control
mkdir -p "$bad/root/DEBIAN" "$bad/root/usr/bin"
printf '#include <stdio.h>\n#include <string.h>\nint main(int c, char** v) { char b[8]; strcpy(b, v[0]); puts(b); return c; }\n' >"$bad/bad.c"
gcc -O2 -U_FORTIFY_SOURCE -fno-stack-protector -no-pie -Wl,-z,norelro -Wl,-rpath,/opt/trv-bad/lib \
    "$bad/bad.c" -o "$bad/root/usr/bin/trv-lintian-control"
printf 'Package: trv-lintian-control\nVersion: 1.0\nArchitecture: %s\nMaintainer: nobody\nDescription: bad\n' \
    "$(dpkg --print-architecture)" >"$bad/root/DEBIAN/control"
dpkg-deb --root-owner-group -b "$bad/root" "$bad/trv-lintian-control.deb" >/dev/null
lintian_report "$bad/trv-lintian-control.deb" "$bad/lintian.txt"
flagged=$(lintian_breaches "$bad/lintian.txt" | paste -sd, -)
if [ "$flagged" != "errors,missing hardening,an RPATH,warnings" ]; then
    cat "$bad/lintian.txt"
    echo "package-test: lintian's check flags a package that breaks every rule only for: ${flagged:-nothing}"; exit 1
fi
echo "flagged: $flagged"

echo "--- lintian --pedantic -I"
lintian_report "$changes" "$work/lintian.txt"
cat "$work/lintian.txt"
breaches=$(lintian_breaches "$work/lintian.txt" | paste -sd, -)
if [ -n "$breaches" ]; then echo "package-test: lintian reports $breaches"; exit 1; fi

echo "--- install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $package >/dev/null 2>&1 || true' EXIT
files=$(dpkg -L $package)
metainfo=/usr/share/metainfo/invalid.merq.trv62_updater.metainfo.xml
for f in /usr/bin/merq-trv62-updater /usr/bin/trv-update /usr/bin/trv-sim-device \
         /usr/share/applications/$package.desktop $metainfo \
         /usr/share/icons/hicolor/scalable/apps/$package.svg \
         /usr/share/man/man1/trv-update.1.gz \
         /usr/share/man/man1/merq-trv62-updater.1.gz /usr/share/man/man1/trv-sim-device.1.gz \
         /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.Debian.gz; do
    [ -e "$f" ] || { echo "package-test: $f not installed"; exit 1; }
done
# The metainfo as a packager checks it (its plain run: it would fetch any web
# address, and there is none) and as software centres read it.
echo "--- appstreamcli validate"
appstreamcli validate "$metainfo" || { echo "package-test: appstreamcli rejects the metainfo"; exit 1; }
grep -q "<launchable type=\"desktop-id\">$package.desktop</launchable>" "$metainfo" ||
    { echo "package-test: the metainfo does not name the desktop entry"; exit 1; }
echo "--- desktop-file-validate"
out=$(desktop-file-validate /usr/share/applications/$package.desktop 2>&1) || true
[ -z "$out" ] || { echo "$out"; echo "package-test: desktop-file-validate is not silent"; exit 1; }
# Read whole, then searched: grep -q stops reading at the first match, and the
# rest of a long help would meet a closed pipe.
/usr/bin/trv-update --help >"$work/help.txt" || { echo "package-test: trv-update --help failed"; exit 1; }
grep -q "exit status" "$work/help.txt" || { echo "package-test: trv-update --help lists no exit status"; exit 1; }
man -l /usr/share/man/man1/trv-update.1.gz >/dev/null 2>&1 || zcat /usr/share/man/man1/trv-update.1.gz | grep -q '^.TH TRV-UPDATE'

echo "--- the installed window under Xvfb"
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
# On the X server, whatever platform the caller's tests use (CI runs Qt offscreen).
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb bash -c '
    /usr/bin/merq-trv62-updater >/dev/null 2>&1 &
    pid=$!
    for i in $(seq 1 100); do
        if xdotool search --onlyvisible --name "^MERQ TRV-62 System v1.10 Updater$" >/dev/null 2>&1; then
            kill $pid; wait $pid 2>/dev/null; exit 0
        fi
        sleep 0.2
    done
    kill $pid; exit 1' || { echo "package-test: the installed window did not open"; exit 1; }
rm -rf "$XDG_RUNTIME_DIR"

echo "--- remove"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $package >/dev/null
trap - EXIT
left=0
for f in $files; do
    if [ -f "$f" ]; then echo "left behind: $f"; left=1; fi
done
[ $left -eq 0 ] || exit 1
echo "package-test: passed (built with dpkg-buildpackage, lintian with nothing but the first upload's warning, metainfo and desktop entry valid, installed, run, removed)"
