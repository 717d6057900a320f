#!/usr/bin/python3
"""Inside the test VM (scripts/vm/vm_run.py --usbip): twenty identical USB MIDI
devices "MERQ TRV-62" on the kernel's USB/IP host controller, served by
sim/trv-usbip-devices and bound by snd-usb-audio as hardware is, and trv-update
as a technician with twenty units runs it:

- `list` shows the twenty, each by its USB path, named in plug order (by
  client number);
- a unit that an updater holds (here one waiting for its question's answer) is
  "in use" for an updater in another network namespace (exit status 14), which
  sends it nothing;
- `update --all` updates the twenty side by side, each in a process of its own
  with one sequencer client (the kernel has 64 for every program on the
  desktop), the parent none; every device's MAIN is the image, written once;
  the summary and the history say so;
- copies 2 to 20 of `update --instance N --reinstall` at once, each on the
  device of its own number (the sequencer numbers identical names by client
  number, which follows the order of the plugs here, each device into the
  lowest free card of a VM with no other), checked by name and by address:
  the port the copy found is at device N's client; one sequencer client each
  (counted by the descriptors each process holds); then copy 1, which looks for "MERQ
  TRV-62", which every device's name holds: with all twenty plugged in it says
  "Multiple devices found." and sends nothing; with the others unplugged it
  updates the one left.

Every device was sent only the frames of its exchange (each judges them).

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
from usbip_devices import (STOP_SECONDS, UsbipDevices, children_of, sequencer_clients,  # noqa: E402
                           sequencer_clients_held, wait_for)

TRV_UPDATE, USBIP_DEVICES, MAIN_IMAGE = sys.argv[1:4]
DEVICES = 20
# Bounds of each step, some ten times what it takes on a quiet machine (the
# VM's CPU is emulated), so that a hang is named before vm_run.py's own
# bound: plugging in the devices, the twenty updates, copy 1.
PLUG_SECONDS = 120
COPIES_SECONDS = 300
COPY_1_SECONDS = 60

failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + detail), flush=True)
    if not ok:
        failures.append(what)


def parse(text):
    events = []
    for line in text.splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            events.append({"event": "not JSON", "line": line})
    return events


class Copy:
    """trv-update with these arguments, its output in files."""

    def __init__(self, name, args, folder, stdin=subprocess.DEVNULL):
        self.name = name
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        self.process = subprocess.Popen([TRV_UPDATE] + args, stdout=open(self.out_path, "w"),
                                        stderr=open(self.err_path, "w"), stdin=stdin)
        self.most_clients = 0
        # The most it held while a child process of its own ran (update --all's units).
        self.most_clients_beside_children = 0

    def events(self):
        return parse(open(self.out_path, errors="replace").read())

    def event(self, name):
        return next((e for e in self.events() if e.get("event") == name), None)

    def summary(self):
        err = open(self.err_path, errors="replace").read().strip().splitlines()
        return "%s: exit %s, %s%s" % (self.name, self.process.returncode, self.events()[-1:],
                                      "; stderr: " + " | ".join(err[-3:]) if err else "")


def run_at_once(copies, seconds, per_process=None):
    """Waits for every copy to end, counting the sequencer's user clients in all
    and each copy's own as they run (every 0.2 s: a client held for less may go
    uncounted); `per_process` collects the most each child process of a copy
    held. The most seen in all, or None if a copy was still running after
    `seconds` (it is then ended)."""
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
                held = sequencer_clients_held(c.process.pid)
                c.most_clients = max(c.most_clients, held)
                children = children_of(c.process.pid)
                if children:
                    c.most_clients_beside_children = max(c.most_clients_beside_children, held)
                if per_process is not None:
                    for child in children:
                        per_process[child] = max(per_process.get(child, 0), sequencer_clients_held(child))
        time.sleep(0.2)
    return most


def devices_listed():
    return sum(1 for _, name, kind in sequencer_clients() if kind == "Kernel" and name == "MERQ TRV-62")


def device_client(devices, n):
    """The sequencer client of device N: the kernel's client of the sound card
    made for device N's USB/IP port (its path in /proc/asound/cards, read here
    and not taken from the devices' log), which the kernel numbers 16 + 4 x card;
    None when the sequencer does not list it under the device's name."""
    if n not in devices.devices:
        return None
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


def address_client(name):
    """The sequencer client in the address that ends a port's name ("CLIENT:PORT
    C:P"), or None."""
    address = re.search(r" (\d+):(\d+)$", name)
    return int(address.group(1)) if address else None


def found_client(copy):
    """The client of the output the copy found, or None."""
    return address_client((copy.event("found") or {}).get("out", ""))


def in_use_elsewhere(folder, unit_id):
    """While an updater of this namespace holds the unit (waiting for its
    question's answer), one in another network namespace (with a runtime
    folder of its own, as a sandbox has) is told it is in use."""
    holder = Copy("holder", ["update", "--device", unit_id, "--json", "--confirm-on-stdin"], folder,
                  stdin=subprocess.PIPE)
    asked = wait_for(lambda: holder.event("question") is not None or holder.process.poll() is not None, 60)
    check(asked and holder.event("question") is not None, "an updater looks at %s and asks" % unit_id,
          holder.summary())
    sandbox = os.path.join(folder, "sandbox-run")
    os.makedirs(sandbox, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=sandbox)
    other = subprocess.run(["unshare", "-n", TRV_UPDATE, "update", "--device", unit_id, "--yes", "--json"],
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, env=env)
    last = (parse(other.stdout) or [{}])[-1]
    check(other.returncode == 14 and last.get("message") == "The unit is in use by another updater.",
          "an updater in another network namespace: \"in use by another updater\" (exit 14)",
          "exit %d, %s %s" % (other.returncode, last, other.stderr[-300:]))
    listed = subprocess.run(["unshare", "-n", TRV_UPDATE, "list", "--json"], capture_output=True, text=True,
                            timeout=60, stdin=subprocess.DEVNULL, env=env)
    units = {e.get("unit"): e for e in parse(listed.stdout) if e.get("event") == "unit"}
    check(units.get(unit_id, {}).get("in_use") is True and sum(u["in_use"] for u in units.values()) == 1,
          "and its list shows that unit in use, and only that one", listed.stdout[-500:])
    holder.process.stdin.write(b"no\n")
    holder.process.stdin.close()
    holder.process.wait(60)
    check(holder.process.returncode == 10, "the holder, answered no, writes nothing", holder.summary())


def main():
    image = open(MAIN_IMAGE, "rb").read()
    folder = tempfile.mkdtemp(prefix="trv-twenty-")
    os.environ["XDG_STATE_HOME"] = os.path.join(folder, "state")
    os.makedirs(os.environ["XDG_STATE_HOME"], mode=0o700)
    devices = UsbipDevices(USBIP_DEVICES, DEVICES, folder, seconds=PLUG_SECONDS)
    try:
        cards = [devices.devices[n]["card"] for n in range(1, DEVICES + 1)]
        check(cards == sorted(set(cards)), "%d devices plugged in, in order (cards %s)" % (DEVICES, cards))
        check(wait_for(lambda: devices_listed() == DEVICES, 60), "the sequencer lists %d devices" % DEVICES,
              "%d listed" % devices_listed())

        # The units by where they are plugged in, named in plug order.
        listed = subprocess.run([TRV_UPDATE, "list", "--json"], capture_output=True, text=True, timeout=60)
        units = [e for e in parse(listed.stdout) if e.get("event") == "unit"]
        ids = [u["unit"] for u in units]
        check(listed.returncode == 0 and len(units) == DEVICES and len(set(ids)) == DEVICES
              and all(i.startswith("usb:") for i in ids)
              and [u["instance"] for u in units] == list(range(1, DEVICES + 1)),
              "list: %d units, each by its USB path, named in plug order" % DEVICES, listed.stdout[-600:])
        by_number = {u["instance"]: u["unit"] for u in units}
        # Unit N is device N by address too, not by its name alone.
        wrong = [(u.get("instance"), u.get("out")) for u in units
                 if device_client(devices, u.get("instance", 0)) is None
                 or address_client(u.get("out", "")) != device_client(devices, u["instance"])]
        check(not wrong, "list: unit N is at device N's client", "not: %s" % wrong[:3])

        if by_number.get(5):
            in_use_elsewhere(folder, by_number[5])

        # Every unit at once.
        started = time.monotonic()
        per_process = {}
        everything = Copy("all", ["update", "--all", "--yes", "--json"], folder)
        most = run_at_once([everything], COPIES_SECONDS, per_process)
        seconds = time.monotonic() - started
        events = everything.events()
        summary = events[-1] if events else {}
        # A device logs an update as its end frame comes, which may be after its copy has ended.
        wait_for(lambda: all(devices.updates(n) >= 1 for n in range(1, DEVICES + 1)), 30)
        check(everything.process.returncode == 0 and summary == {"event": "summary", "units": DEVICES,
                                                                   "completed": DEVICES, "skipped": 0, "failed": 0,
                                                                   "code": 0},
              "update --all: the %d units completed" % DEVICES, everything.summary())
        for n in range(1, DEVICES + 1):
            check(devices.updates(n) == 1 and devices.main_area(n) == image,
                  "device %d: MAIN is the image, written once" % n,
                  "%d updates, MAIN %s" % (devices.updates(n), "the image" if devices.main_area(n) == image
                                            else "not the image"))
        check(len(per_process) == DEVICES and set(per_process.values()) == {1},
              "each unit's process holds one sequencer client", "most seen per process: %s" % per_process)
        # Before its units start it holds one, for the scan; then none.
        check(everything.most_clients <= 1 and everything.most_clients_beside_children == 0,
              "update --all itself holds none while its units run",
              "%d held beside its units, %d in all" % (everything.most_clients_beside_children,
                                                        everything.most_clients))
        check(most is not None and most <= DEVICES, "at most %d sequencer clients at once (%s)" % (DEVICES, most))
        history = [json.loads(line) for line in
                   open(os.path.join(os.environ["XDG_STATE_HOME"], "trv-updater", "history.jsonl"))]
        done = sorted(h["unit"] for h in history if h["result"] == "completed" and h["after"]["MAIN"] == "1.10")
        check(done == sorted(ids), "the history has a line per unit", "%d completed lines" % len(done))
        print("update --all of %d units took %.1f s" % (DEVICES, seconds), flush=True)

        # Copies 2 to 20 at once, each looking for "MERQ TRV-62 (N)".
        started = time.monotonic()
        copies = [Copy("copy-%d" % n, ["update", "--yes", "--json", "--reinstall", "--instance", str(n)], folder)
                  for n in range(2, DEVICES + 1)]
        most = run_at_once(copies, COPIES_SECONDS)
        seconds = time.monotonic() - started
        check(most is not None, "copies 2 to %d end" % DEVICES, "still running after %d s" % COPIES_SECONDS)
        for n, c in zip(range(2, DEVICES + 1), copies):
            found = c.event("found") or {}
            # By the name the lists give it, and by its address: a copy that
            # found another device under its own name would pass the name alone.
            client = device_client(devices, n)
            ok = (c.process.returncode == 0 and c.event("completed") is not None
                  and found.get("out", "").startswith("MERQ TRV-62 (%d):" % n) and found.get("unit") == by_number.get(n)
                  and client is not None and found_client(c) == client)
            check(ok, "copy %d updates device %d (client %s)" % (n, n, client),
                  "found client %s; %s" % (found_client(c), c.summary()))
        wait_for(lambda: all(devices.updates(n) >= 2 for n in range(2, DEVICES + 1)), 30)
        for n in range(2, DEVICES + 1):
            check(devices.updates(n) == 2 and devices.main_area(n) == image,
                  "device %d: written again, by copy %d" % (n, n), "%d updates" % devices.updates(n))
        check(devices.updates(1) == 1, "device 1 is not written by copies 2 to 20")
        check(most is not None and 0 < most <= len(copies),
              "at most one sequencer client per copy in all (%s at once)" % most,
              "%s user clients at once for %d copies" % (most, len(copies)))
        # Each copy was seen with its client (the count is live), and never with more.
        held = {c.name: c.most_clients for c in copies if c.most_clients != 1}
        check(not held, "each copy holds one sequencer client", "copy: most clients seen %s" % held)
        print("copies 2 to %d took %.1f s together" % (DEVICES, seconds), flush=True)

        # Copy 1 finds its name on every device: it sends nothing.
        copy1 = Copy("copy-1", ["update", "--yes", "--json", "--reinstall", "--instance", "1"], folder)
        check(run_at_once([copy1], COPY_1_SECONDS) is not None, "copy 1 ends")
        error = copy1.event("error") or {}
        check(copy1.process.returncode == 4 and devices.updates(1) == 1
              and error.get("message") == "Multiple devices found. Connect only one device.",
              "copy 1 with %d devices: \"Multiple devices found.\", nothing sent" % DEVICES, copy1.summary())

        # With the others unplugged, copy 1 updates the one left.
        for n in range(2, DEVICES + 1):
            devices.unplug(n)
        check(wait_for(lambda: devices_listed() == 1, 60), "devices 2 to %d unplugged" % DEVICES,
              "%d listed" % devices_listed())
        copy1 = Copy("copy-1-alone", ["update", "--yes", "--json", "--reinstall", "--instance", "1"], folder)
        most = run_at_once([copy1], COPY_1_SECONDS)
        wait_for(lambda: devices.updates(1) >= 2, 30)
        found = copy1.event("found") or {}
        client = device_client(devices, 1)
        check(copy1.process.returncode == 0 and found.get("out", "").startswith("MERQ TRV-62:")
              and client is not None and found_client(copy1) == client
              and devices.updates(1) == 2 and devices.main_area(1) == image,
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
