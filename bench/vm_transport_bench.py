#!/usr/bin/python3
"""One full update by the real Updater over each transport a Linux user may
have, inside the test VM: a USB MIDI device (a gadget; the simulated device on
its raw MIDI file), the ALSA sequencer alone (the simulated device on virtual
sequencer ports), and a JACK server (dummy backend, period 64 at 48 kHz). The
VM's CPU is emulated, so only the ratios between the three mean anything.

usage (on the host): python3 scripts/vm/vm_run.py --gadget "MERQ TRV-62" -- \
           python3 bench/vm_transport_bench.py BUILD_DIR [RUNS]
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
updater = os.path.join(build, "app", "Updater")
sim = os.path.join(build, "sim", "trv-sim-device")
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
gadget = os.path.join(root, "scripts", "vm", "gadget.sh")
CAPTION = "^MERQ TRV-62 System v1.10 Updater$"


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def transfer_seconds(log):
    match = re.search(r"transfer: \d+ write frames in ([\d.]+) s", open(log).read())
    return float(match.group(1)) if match else None


def update(device_args, tmp, hide_sequencer=False, second_port=None):
    """Starts the device and the Updater, presses Return, returns the transfer time.
    second_port: the API on which to start a second program's port first."""
    log = os.path.join(tmp, "device.log")
    processes = []
    try:
        if second_port:
            # A JACK graph has no MIDI port of its own (the sequencer has Midi
            # Through): when the device's input is the only output port, the
            # Updater leaves Execute disabled, so a second program's port is there.
            through_log = os.path.join(tmp, "through.log")
            through = subprocess.Popen([sim, "--api", second_port, "--name", "Midi Through"],
                                       stdout=open(through_log, "w"), stderr=subprocess.DEVNULL)
            processes.append(through)
            if not wait_for(lambda: "ready" in open(through_log).read(), 30):
                sys.exit("the second port did not start")
        device = subprocess.Popen([sim] + device_args, stdout=open(log, "w"), stderr=subprocess.DEVNULL)
        processes.append(device)
        if not wait_for(lambda: "ready" in open(log).read(), 30):
            sys.exit("the simulated device did not start")
        command = [updater]
        if hide_sequencer:
            # Without /dev/snd/seq the Updater takes JACK, as on a machine without ALSA.
            command = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /dev/snd && exec "$0"', updater]
        app = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(app)
        window = []
        if not wait_for(lambda: window.append(subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", CAPTION], capture_output=True,
                text=True).stdout.split()) or window[-1], 60):
            sys.exit("the updater did not open its window")
        subprocess.run(["xdotool", "windowfocus", "--sync", window[-1][0], "key", "Return"], check=True)
        if not wait_for(lambda: transfer_seconds(log) is not None, 900):
            sys.exit("the update over %s did not complete; the device said: %s" % (device_args, open(log).read()[-500:]))
        print("%s: %.2f s" % (" ".join(device_args), transfer_seconds(log)), flush=True)
        return transfer_seconds(log)
    finally:
        for p in reversed(processes):
            p.terminate()
            p.wait()


def main():
    if "DISPLAY" not in os.environ:
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-noreset -screen 0 1024x768x24", sys.executable] + sys.argv)
    if os.environ.get("TRV_VM_GADGETS") != "1":
        sys.exit("run inside scripts/vm/vm_run.py with one gadget")
    times = {"usb": [], "alsa": [], "jack": []}
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["JACK_DEFAULT_SERVER"] = "trv-bench-vm"
        jackd = subprocess.Popen(["jackd", "-n", "trv-bench-vm", "-S", "-s", "--no-realtime", "-d", "dummy", "-r",
                                  "48000", "-p", "64"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(runs):
                subprocess.run(["sh", gadget, "plug", "1"], check=True)
                wait_for(lambda: os.path.exists("/dev/snd/midiC10D0"), 10)
                times["usb"].append(update(["--rawmidi", "/dev/snd/midiC10D0"], tmp))
                subprocess.run(["sh", gadget, "unplug", "1"], check=True)
                times["alsa"].append(update(["--api", "alsa"], tmp))
                times["jack"].append(update(["--api", "jack"], tmp, hide_sequencer=True, second_port="jack"))
        finally:
            jackd.terminate()
            jackd.wait()
    usb = statistics.median(times["usb"])
    for name, label in (("usb", "USB MIDI device"), ("alsa", "ALSA sequencer alone"), ("jack", "JACK server")):
        value = statistics.median(times[name])
        print("%-22s 1024 blocks in %7.2f s (emulated CPU); %.2fx the USB device's time" % (label, value, value / usb))


if __name__ == "__main__":
    main()
