#!/usr/bin/python3
"""Inside the test VM (scripts/vm/vm_run.py --usbip): twenty identical USB MIDI
devices "MERQ TRV-62" on the kernel's USB/IP host controller, served by
sim/trv-usbip-devices and bound by snd-usb-audio as hardware is, and twenty
copies of trv-update as a user with twenty devices runs them: copies 2 to 20 at
once, then copy 1. Copy 1 looks for "MERQ TRV-62", which every device's name
holds, so while the others are plugged in it says "Multiple devices found." and
sends nothing; with them unplugged it updates the one left. Checks that every
copy completes; that each device's MAIN area is the image, written once, by
the copy of its own number (the sequencer numbers identical names by client
number, which follows the order of the plugs here, each device into the
lowest free card of a VM with no other: device N is "MERQ TRV-62 (N)", and the port
the copy found is at device N's client); that no copy holds more than one
sequencer client (the kernel has 64 for every program on the desktop); and
that every device was sent only the frames of its exchange (each judges them).

usage: twenty_devices_vm_test.py TRV_UPDATE TRV_USBIP_DEVICES MAIN_IMAGE
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "vm"))
from usbip_devices import (STOP_SECONDS, UsbipDevices, sequencer_clients, sequencer_clients_held,  # noqa: E402
                           wait_for)

TRV_UPDATE, USBIP_DEVICES, MAIN_IMAGE = sys.argv[1:4]
DEVICES = 20
# Bounds of each step, some ten times what it takes on a quiet machine (the
# VM's CPU is emulated), so that a hang is named before vm_run.py's own
# bound: plugging in the devices, the nineteen copies, copy 1.
PLUG_SECONDS = 120
COPIES_SECONDS = 300
COPY_1_SECONDS = 60
END_FRAME_SECONDS = 10

failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + detail), flush=True)
    if not ok:
        failures.append(what)


class Copy:
    """trv-update update --yes --json --instance N, its output in files."""

    def __init__(self, n, folder):
        self.n = n
        self.out_path = os.path.join(folder, "copy-%d.out" % n)
        self.err_path = os.path.join(folder, "copy-%d.err" % n)
        self.process = subprocess.Popen([TRV_UPDATE, "update", "--yes", "--json", "--instance", str(n)],
                                        stdout=open(self.out_path, "w"), stderr=open(self.err_path, "w"),
                                        stdin=subprocess.DEVNULL)
        self.most_clients = 0

    def events(self):
        events = []
        for line in open(self.out_path, errors="replace"):
            try:
                events.append(json.loads(line))
            except ValueError:
                events.append({"event": "not JSON", "line": line})
        return events

    def event(self, name):
        return next((e for e in self.events() if e.get("event") == name), None)

    def summary(self):
        err = open(self.err_path, errors="replace").read().strip().splitlines()
        return "copy %d: exit %s, %s%s" % (self.n, self.process.returncode, self.events()[-1:],
                                           "; stderr: " + " | ".join(err[-3:]) if err else "")


def wait_for_end_frame(devices, n):
    """A copy ends once its end frame has left for the kernel; the device takes
    it in a moment later, through USB/IP, and writes its MAIN area then. Waits
    up to END_FRAME_SECONDS for that (the check that follows says if it never came)."""
    wait_for(lambda: devices.updates(n) >= 1 and devices.main_area(n) is not None, END_FRAME_SECONDS)


def run_at_once(copies, seconds):
    """Waits for every copy to end, counting the sequencer's user clients in all
    and each copy's own as they run (every 0.2 s: a client held for less may go
    uncounted). The most seen in all, or None if a copy was still running
    after `seconds` (it is then ended)."""
    most = 0
    deadline = time.monotonic() + seconds
    while any(c.process.poll() is None for c in copies):
        if time.monotonic() > deadline:
            for c in copies:
                if c.process.poll() is None:
                    c.process.kill()
                c.process.wait()
            return None
        most = max(most, sum(1 for _, _, kind in sequencer_clients() if kind == "User"))
        for c in copies:
            if c.process.poll() is None:
                c.most_clients = max(c.most_clients, sequencer_clients_held(c.process.pid))
        time.sleep(0.2)
    return most


def devices_listed():
    return sum(1 for _, name, kind in sequencer_clients() if kind == "Kernel" and name == "MERQ TRV-62")


def device_client(devices, n):
    """The sequencer client of device N: the kernel's client of the sound card
    made for device N's USB/IP port (its path in /proc/asound/cards, read here
    and not taken from the devices' log), which the kernel numbers 16 + 4 x card;
    None when the sequencer does not list it under the device's name."""
    card = None
    for line in open("/proc/asound/cards"):
        number = re.match(r"^\s*(\d+) \[", line)
        if number:
            card = int(number.group(1))
        elif " at %s," % devices.devices[n]["path"] in line:
            client = 16 + 4 * card
            listed = any(c == client and name == "MERQ TRV-62" and kind == "Kernel"
                         for c, name, kind in sequencer_clients())
            return client if listed else None
    return None


def found_client(copy):
    """The sequencer client in the address that ends the name of the output the
    copy found ("CLIENT:PORT C:P"), or None."""
    address = re.search(r" (\d+):(\d+)$", (copy.event("found") or {}).get("out", ""))
    return int(address.group(1)) if address else None


def main():
    image = open(MAIN_IMAGE, "rb").read()
    folder = tempfile.mkdtemp(prefix="trv-twenty-")
    devices = UsbipDevices(USBIP_DEVICES, DEVICES, folder, seconds=PLUG_SECONDS)
    try:
        cards = [devices.devices[n]["card"] for n in range(1, DEVICES + 1)]
        check(cards == sorted(set(cards)), "%d devices plugged in, in order (cards %s)" % (DEVICES, cards))
        check(wait_for(lambda: devices_listed() == DEVICES, 60), "the sequencer lists %d devices" % DEVICES,
              "%d listed" % devices_listed())

        # Copies 2 to 20 at once, each looking for "MERQ TRV-62 (N)".
        started = time.monotonic()
        copies = [Copy(n, folder) for n in range(2, DEVICES + 1)]
        most = run_at_once(copies, COPIES_SECONDS)
        seconds = time.monotonic() - started
        check(most is not None, "copies 2 to %d end" % DEVICES, "still running after %d s" % COPIES_SECONDS)
        for c in copies:
            found = c.event("found") or {}
            # By the name the lists give it, and by its address: a copy that
            # found another device under its own name would pass the name alone.
            client = device_client(devices, c.n)
            ok = (c.process.returncode == 0 and c.event("completed") is not None
                  and found.get("out", "").startswith("MERQ TRV-62 (%d):" % c.n)
                  and client is not None and found_client(c) == client)
            check(ok, "copy %d updates device %d (client %s)" % (c.n, c.n, client),
                  "found client %s; %s" % (found_client(c), c.summary()))
        for n in range(2, DEVICES + 1):
            wait_for_end_frame(devices, n)
            check(devices.updates(n) == 1 and devices.main_area(n) == image,
                  "device %d: MAIN is the image, written once" % n,
                  "%d updates, MAIN %s" % (devices.updates(n), "the image" if devices.main_area(n) == image
                                            else "not the image"))
        check(devices.updates(1) == 0 and devices.main_area(1) is None, "device 1 is not written by copies 2 to 20")
        check(most is not None and 0 < most <= len(copies),
              "at most one sequencer client per copy in all (%s at once)" % most,
              "%s user clients at once for %d copies" % (most, len(copies)))
        # Each copy was seen with its client (the count is live), and never with more.
        held = {c.n: c.most_clients for c in copies if c.most_clients != 1}
        check(not held, "each copy holds one sequencer client", "copy: most clients seen %s" % held)
        print("copies 2 to %d took %.1f s together" % (DEVICES, seconds), flush=True)

        # Copy 1 finds its name on every device: it sends nothing.
        copy1 = Copy(1, folder)
        check(run_at_once([copy1], COPY_1_SECONDS) is not None, "copy 1 ends")
        error = copy1.event("error") or {}
        check(copy1.process.returncode == 4 and devices.updates(1) == 0
              and error.get("message") == "Multiple devices found. Connect only one device.", "copy 1 with %d devices: \"Multiple devices found.\", nothing sent"
              % DEVICES, copy1.summary())

        # With the others unplugged, copy 1 updates the one left.
        for n in range(2, DEVICES + 1):
            devices.unplug(n)
        check(wait_for(lambda: devices_listed() == 1, 60), "devices 2 to %d unplugged" % DEVICES,
              "%d listed" % devices_listed())
        copy1 = Copy(1, folder)
        most = run_at_once([copy1], COPY_1_SECONDS)
        wait_for_end_frame(devices, 1)
        found = copy1.event("found") or {}
        client = device_client(devices, 1)
        check(copy1.process.returncode == 0 and found.get("out", "").startswith("MERQ TRV-62:")
              and client is not None and found_client(copy1) == client
              and devices.updates(1) == 1 and devices.main_area(1) == image,
              "copy 1 updates device 1, the one left (client %s)" % client,
              "found client %s; %s" % (found_client(copy1), copy1.summary()))
        check(copy1.most_clients == 1 and most == 1, "copy 1 holds one sequencer client",
              "%d held, %s user clients" % (copy1.most_clients, most))
        violations = devices.violations()
        check(not violations, "every device was sent only the frames of its exchange", " | ".join(violations[:5]))
    finally:
        stopping = time.monotonic()
        status = devices.stop()
        check(status is not None,
              "the devices end on SIGTERM within %d s (%.1f s)" % (STOP_SECONDS, time.monotonic() - stopping),
              "killed after %d s" % STOP_SECONDS)
        check(status != 4, "trv-usbip-devices ends without an exchange violation", "exit %s" % status)
        if failures:
            print("%d checks failed; the devices' log:" % len(failures))
            print(devices.log()[-3000:])
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
