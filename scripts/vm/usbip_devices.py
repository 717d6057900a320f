"""USB MIDI devices over USB/IP in the test VM, for the tests and benchmarks
that run there (scripts/vm/vm_run.py --usbip): sim/trv-usbip-devices started
and read, the devices unplugged, and the ALSA sequencer's clients counted, in
all and per process. Debian's /usr/bin/python3, standard library only."""
import os
import re
import subprocess
import time

VHCI = "/sys/devices/platform/vhci_hcd.0"
# How long the program may take to unplug its devices and end on SIGTERM.
STOP_SECONDS = 30


def wait_for(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class UsbipDevices:
    """`count` devices named `product`, plugged in one after the other; device
    N's MAIN area goes to FOLDER/main-N.bin after each update."""

    def __init__(self, program, count, folder, product="MERQ TRV-62", seconds=300):
        self.folder = folder
        self.log_path = os.path.join(folder, "devices.log")
        self.process = subprocess.Popen([program, "--count", str(count), "--product", product, "--dump-dir", folder],
                                        stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        started = time.monotonic()
        ended = lambda: "ready:" in self.log() or self.process.poll() is not None
        if not wait_for(ended, seconds) or "ready:" not in self.log():
            self.stop()
            raise RuntimeError("the devices were not plugged in:\n" + self.log()[-2000:])
        self.plug_seconds = time.monotonic() - started
        # "device N: port P, usb-vhci_hcd.C-R, card K"
        self.devices = {int(n): {"port": int(p), "path": path, "card": int(card)}
                        for n, p, path, card in re.findall(r"^device (\d+): port (\d+), (\S+), card (\d+)$",
                                                           self.log(), re.M)}

    def log(self):
        return open(self.log_path, errors="replace").read()

    def updates(self, n):
        """How many updates device N has seen end (one end frame each)."""
        return len(re.findall(r"^device %d: update ended" % n, self.log(), re.M))

    def transfer_seconds(self, n):
        """The block transfer times of device N's updates, in order."""
        return [float(s) for s in re.findall(r"^device %d: transfer: \d+ write frames in ([\d.]+) s" % n,
                                             self.log(), re.M)]

    def violations(self):
        """The host frames outside a device's exchange ("device N: exchange violation: ...")."""
        return re.findall(r"^device \d+: exchange violation: .*$", self.log(), re.M)

    def main_area(self, n):
        path = os.path.join(self.folder, "main-%d.bin" % n)
        return open(path, "rb").read() if os.path.exists(path) else None

    def unplug(self, n):
        with open(os.path.join(VHCI, "detach"), "w") as detach:
            detach.write(str(self.devices[n]["port"]))

    def stop(self, seconds=STOP_SECONDS):
        """Ends the program (SIGTERM: it unplugs every device) within `seconds`;
        one still there then is killed (by its PID) and waited for as long
        again. Its exit status (4: a host frame was outside a device's
        exchange), or None where it did not end on SIGTERM within the bound."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                try:
                    self.process.wait(timeout=seconds)
                except subprocess.TimeoutExpired:
                    pass  # stuck in the kernel: left to the VM's end
                return None
        return self.process.returncode


def sequencer_clients():
    """(number, name, "User" or "Kernel") of each client in /proc/asound/seq/clients."""
    text = open("/proc/asound/seq/clients").read()
    return [(int(n), name, kind) for n, name, kind in re.findall(r'^Client\s+(\d+) : "(.*)" \[(\w+)', text, re.M)]


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass  # ended meanwhile
    return found


def sequencer_clients_held(pid):
    """The sequencer clients process `pid` holds: each open /dev/snd/seq is one."""
    count = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                count += os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "/dev/snd/seq"
            except OSError:
                pass  # closed meanwhile
    except OSError:
        pass  # ended
    return count
