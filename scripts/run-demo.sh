#!/usr/bin/env bash
# Builds Updater-sim (the updater with a simulated device attached) and starts it.
# With a display it simply opens the window. Without one (a server, CI) it runs
# under Xvfb, presses "Execute", waits until the update has completed and saves a
# screenshot of the window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRV_BUILD_TESTS=OFF -DTRV_BUILD_BENCH=OFF \
    -DTRV_BUILD_LINUX_MIDI=OFF >/dev/null
cmake --build build/demo --target Updater-sim -j "$(nproc)"

if [ -n "${DISPLAY:-}" ]; then
    exec build/demo/app/Updater-sim
fi
exec /usr/bin/python3 scripts/demo_headless.py build/demo/app/Updater-sim out/updater-sim.png
