#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from BUILD_DIR, checked
# by lintian (no errors), installed with apt, its programs run from the
# installed paths (the window under an X server of our own), then removed with
# nothing left behind. Installs into the system: for CI machines (as root).
#   usage: bash scripts/package-test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
package=merq-trv62-updater

for p in lintian appstream xvfb xauth xdotool; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p" >/dev/null
done
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    echo "package-test: $package is installed on this machine already; not touching it" >&2
    exit 1
fi

(cd "$build" && rm -f ${package}_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/${package}_*.deb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

echo "--- lintian"
lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' | tee "$build/lintian.txt" || true
if grep -q '^E:' "$build/lintian.txt"; then echo "package-test: lintian reports errors"; exit 1; fi

echo "--- install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $package >/dev/null 2>&1 || true' EXIT
files=$(dpkg -L $package)
for f in /usr/bin/merq-trv62-updater /usr/bin/trv-update /usr/bin/trv-sim-device \
         /usr/share/applications/$package.desktop /usr/share/metainfo/invalid.merq.trv62_updater.metainfo.xml \
         /usr/share/man/man1/trv-update.1.gz \
         /usr/share/man/man1/merq-trv62-updater.1.gz /usr/share/man/man1/trv-sim-device.1.gz; do
    [ -e "$f" ] || { echo "package-test: $f not installed"; exit 1; }
done
# The metainfo as software centres read it (no network: its screenshot address is not fetched).
appstreamcli validate --no-net /usr/share/metainfo/invalid.merq.trv62_updater.metainfo.xml ||
    { echo "package-test: appstreamcli rejects the metainfo"; exit 1; }
grep -q "<launchable type=\"desktop-id\">$package.desktop</launchable>" \
    /usr/share/metainfo/invalid.merq.trv62_updater.metainfo.xml ||
    { echo "package-test: the metainfo does not name the desktop entry"; exit 1; }
/usr/bin/trv-update --help | grep -q "exit status" || { echo "package-test: trv-update --help"; exit 1; }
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
echo "package-test: passed (built, lintian without errors, installed, run, removed)"
