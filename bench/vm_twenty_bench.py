#!/usr/bin/python3
"""Nineteen updates at once against one alone, on twenty identical USB MIDI
devices in the test VM (sim/trv-usbip-devices on the kernel's USB/IP host
controller, bound by snd-usb-audio): copy 2 of trv-update alone, then copies 2
to 20 at once, each on the device of its own number, then `update --all` of
the twenty. Prints how long the VM took to boot and the twenty devices to be
plugged in, each update's transfer time (from the device's first write frame
to its end frame) and each copy's whole run, as the median and slowest of the
nineteen against the one alone, and the share of the VM's processor time that
the device program took while the nineteen ran; for update --all the whole
run, the transfers, and what its processes held at most (proportional memory
in all and per unit, threads and sequencer clients per unit's process). The
VM's CPU is emulated: only the ratios mean anything.

usage (on the host): python3 scripts/vm/vm_run.py --usbip -- \\
           /usr/bin/python3 bench/vm_twenty_bench.py BUILD_DIR
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "vm"))
from usbip_devices import UsbipDevices, children_of, sequencer_clients_held, wait_for  # noqa: E402

build = os.path.abspath(sys.argv[1])
TRV_UPDATE = os.path.join(build, "app", "trv-update")
DEVICES = 20


def cpu_seconds(pid):
    """User and system time of process `pid` so far."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def busy_seconds():
    """Processor time the whole VM has spent not idle, all CPUs together."""
    fields = [int(f) for f in open("/proc/stat").readline().split()[1:]]
    return (sum(fields) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def update_at_once(numbers):
    """Runs copies `numbers` at once; returns each one's exit status and seconds."""
    started = time.monotonic()
    copies = {n: subprocess.Popen([TRV_UPDATE, "update", "--yes", "--reinstall", "--instance", str(n)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
              for n in numbers}
    ended = {}
    while len(ended) < len(copies):
        for n, copy in copies.items():
            if n not in ended and copy.poll() is not None:
                ended[n] = (copy.returncode, time.monotonic() - started)
        time.sleep(0.05)
    return ended


def field(path, name):
    """A "Name: value kB" line's value, or 0."""
    try:
        for line in open(path):
            if line.startswith(name + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def update_all():
    """update --all --reinstall of every unit: its status and seconds, and the most
    its processes held (PSS in all, and per unit's process PSS, threads, clients)."""
    started = time.monotonic()
    parent = subprocess.Popen([TRV_UPDATE, "update", "--all", "--yes", "--reinstall"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    most = {"pss": 0, "unit_pss": 0, "threads": 0, "clients": 0, "units": 0, "parent_threads": 0}
    while parent.poll() is None:
        children = children_of(parent.pid)
        pss = [field("/proc/%d/smaps_rollup" % c, "Pss") for c in children]
        most["pss"] = max(most["pss"], sum(pss) + field("/proc/%d/smaps_rollup" % parent.pid, "Pss"))
        most["unit_pss"] = max([most["unit_pss"]] + pss)
        most["threads"] = max([most["threads"]] + [field("/proc/%d/status" % c, "Threads") for c in children])
        most["clients"] = max([most["clients"]] + [sequencer_clients_held(c) for c in children])
        most["units"] = max(most["units"], len(children))
        most["parent_threads"] = max(most["parent_threads"], field("/proc/%d/status" % parent.pid, "Threads"))
        time.sleep(0.2)
    return parent.returncode, time.monotonic() - started, most


def counts(devices):
    return {n: len(devices.transfer_seconds(n)) for n in range(1, DEVICES + 1)}


def new_transfers(devices, numbers, before):
    """Each device's first transfer after `before`, once the device has logged it
    (it does as the end frame comes, which may be after its copy has ended)."""
    wait_for(lambda: all(len(devices.transfer_seconds(n)) > before[n] for n in numbers), 30)
    return {n: devices.transfer_seconds(n)[before[n]] for n in numbers if len(devices.transfer_seconds(n)) > before[n]}


def main():
    booted = float(open("/proc/uptime").read().split()[0])
    folder = tempfile.mkdtemp(prefix="trv-bench-twenty-")
    devices = UsbipDevices(os.path.join(build, "sim", "trv-usbip-devices"), DEVICES, folder)
    try:
        print("VM booted in %.1f s; %d devices plugged in in %.1f s" % (booted, DEVICES, devices.plug_seconds))
        before = counts(devices)
        alone = update_at_once([2])
        alone_transfer = new_transfers(devices, [2], before).get(2) if alone[2][0] == 0 else None
        server_before, busy_before = cpu_seconds(devices.process.pid), busy_seconds()
        before = counts(devices)
        many = update_at_once(range(2, DEVICES + 1))
        many_transfers = new_transfers(devices, [n for n, (status, _) in many.items() if status == 0], before)
        server = cpu_seconds(devices.process.pid) - server_before
        busy = busy_seconds() - busy_before
        before = counts(devices)
        everything = update_all()
        all_transfers = list(new_transfers(devices, range(1, DEVICES + 1), before).values())
    finally:
        devices.stop()
    if alone_transfer is None:
        sys.exit("the update alone failed: exit %d" % alone[2][0])
    done = [n for n, (status, _) in many.items() if status == 0]
    transfers = [many_transfers[n] for n in done if n in many_transfers]
    runs = [many[n][1] for n in done]
    print("one update alone: transfer %.2f s, whole run %.1f s" % (alone_transfer, alone[2][1]))
    if len(done) < len(many):
        print("19 at once: %d of 19 failed (exit %s)" % (len(many) - len(done), sorted(
            {status for status, _ in many.values() if status != 0})))
    if done:
        print("19 at once: transfer median %.2f s (%.2fx), slowest %.2f s (%.2fx); whole runs median %.1f s, "
              "the last ended after %.1f s (%.2fx the one alone)"
              % (statistics.median(transfers), statistics.median(transfers) / alone_transfer, max(transfers),
                 max(transfers) / alone_transfer, statistics.median(runs), max(runs), max(runs) / alone[2][1]))
    print("meanwhile the device program took %.1f s of the VM's %.1f s of processor time (%.0f%%)"
          % (server, busy, 100 * server / busy))
    status, seconds, most = everything
    if len(all_transfers) < DEVICES:
        print("update --all: only %d of %d devices were written" % (len(all_transfers), DEVICES))
    print("update --all of %d units: exit %d, whole run %.1f s (%.2fx the one alone), transfer median %.2f s, "
          "slowest %.2f s" % (DEVICES, status, seconds, seconds / alone[2][1], statistics.median(all_transfers),
                              max(all_transfers)))
    print("  at most %d unit processes at once; proportional memory %.1f MiB in all, %.1f MiB the largest unit; "
          "per unit at most %d threads and %d sequencer client(s); the parent %d threads, no client"
          % (most["units"], most["pss"] / 1024, most["unit_pss"] / 1024, most["threads"], most["clients"],
             most["parent_threads"]))


if __name__ == "__main__":
    main()
