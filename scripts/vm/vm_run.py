#!/usr/bin/python3
"""Runs one command in a virtual machine that has the sound support the build
machines' kernel lacks: Debian's own kernel under QEMU (software emulation),
the host's root filesystem shared read-only (its /tmp seen through a tmpfs
overlay, so that writes stay in the VM), the ALSA
sequencer, and optionally USB MIDI devices: each a USB gadget with the MIDI
function on the kernel's dummy host controller, which snd-usb-audio binds as it
binds hardware. The command's output is printed and its exit status returned.

usage: vm_run.py [--gadget PRODUCT]... [--usbip] [--timeout SECONDS] -- COMMAND [ARG]...

Inside the command: TRV_VM_GADGETS is the number of gadgets; gadget N's own end
(where the device's side reads and writes raw MIDI) is /dev/snd/midiC{9+N}D0;
`sh scripts/vm/gadget.sh unplug|plug N` takes it off the bus and back. With
--usbip the kernel's USB/IP host controller (vhci_hcd) and snd-usb-audio are
loaded, for USB MIDI devices that sim/trv-usbip-devices serves. HOME and
XDG_RUNTIME_DIR point into /tmp. Needs root (it installs qemu-system-x86,
busybox-static, kmod and cpio if missing, and extracts the kernel package, which
is never installed as this machine's kernel).
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CACHE = os.environ.get("TRV_VM_CACHE", os.path.join(ROOT, "build", "vm"))
PACKAGES = ["qemu-system-x86", "busybox-static", "kmod", "cpio"]
# What the initramfs carries of the kernel's modules: virtio and 9p for the
# shares, sound (the sequencer, raw MIDI, USB audio and the media controller it
# needs), USB and its gadgets.
MODULE_TREES = ["kernel/sound", "kernel/drivers/usb", "kernel/drivers/virtio", "kernel/fs/9p", "kernel/net/9p",
                "kernel/fs/netfs", "kernel/fs/fscache", "kernel/fs/configfs", "kernel/drivers/media/mc",
                "kernel/fs/overlayfs"]


def log(text):
    print("vm_run: " + text, file=sys.stderr, flush=True)


def ensure_packages():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout != "install ok installed"]
    if missing:
        log("installing " + " ".join(missing))
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)


def ensure_kernel():
    """The kernel package that linux-image-amd64 names, extracted into the cache."""
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True,
                             check=True).stdout
    package = next(line.split()[-1] for line in depends.splitlines() if "Depends: linux-image-" in line)
    version = package[len("linux-image-"):]
    tree = os.path.join(CACHE, package)
    vmlinuz = os.path.join(tree, "boot", "vmlinuz-" + version)
    if not os.path.exists(vmlinuz):
        os.makedirs(CACHE, exist_ok=True)
        download = tempfile.mkdtemp(dir=CACHE)
        try:
            log("downloading " + package)
            subprocess.run(["apt-get", "download", package], cwd=download, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            deb = next(f for f in os.listdir(download) if f.endswith(".deb"))
            partial = tree + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            subprocess.run(["dpkg-deb", "-x", os.path.join(download, deb), partial], check=True)
            os.replace(partial, tree)
        finally:
            shutil.rmtree(download, ignore_errors=True)
    return tree, version, vmlinuz


def build_initramfs(tree, version, target):
    with tempfile.TemporaryDirectory() as work:
        for d in ["bin", "lib/modules/" + version]:
            os.makedirs(os.path.join(work, d))
        shutil.copy("/bin/busybox", os.path.join(work, "bin", "busybox"))
        shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(work, "init"))
        os.chmod(os.path.join(work, "init"), 0o755)
        modules = os.path.join(tree, "lib", "modules", version)
        for sub in MODULE_TREES:
            source = os.path.join(modules, sub)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(work, "lib", "modules", version, sub))
        for f in ["modules.builtin", "modules.builtin.modinfo", "modules.order"]:
            shutil.copy(os.path.join(modules, f), os.path.join(work, "lib", "modules", version, f))
        subprocess.run(["depmod", "-b", work, version], check=True)
        files = subprocess.run(["find", "."], cwd=work, capture_output=True, check=True).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=work, input=files,
                                 capture_output=True, check=True).stdout
        with open(target, "wb") as out:
            subprocess.run(["gzip", "-1"], input=archive, stdout=out, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gadget", action="append", default=[], help="product string of a USB MIDI device")
    parser.add_argument("--usbip", action="store_true", help="load the USB/IP host controller (vhci_hcd)")
    parser.add_argument("--timeout", type=int, default=900, help="seconds before the VM is stopped")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    ensure_packages()
    tree, version, vmlinuz = ensure_kernel()
    share = tempfile.mkdtemp(prefix="trv-vm-")
    try:
        initrd = os.path.join(share, "initrd.gz")
        build_initramfs(tree, version, initrd)
        with open(os.path.join(share, "gadgets"), "w") as f:
            f.write("".join(name + "\n" for name in args.gadget))
        with open(os.path.join(share, "command.sh"), "w") as f:
            f.write("export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/xdg TRV_VM_GADGETS=%d\n" % len(args.gadget))
            f.write("export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n")
            f.write("mkdir -p -m 0700 /tmp/home /tmp/xdg\n")
            f.write("cd %s || exit 125\n" % shlex.quote(os.getcwd()))
            f.write("exec %s\n" % " ".join(shlex.quote(c) for c in command))
        console = os.path.join(share, "console.log")
        qemu = ["qemu-system-x86_64", "-accel", "tcg", "-m", "2048", "-smp", "2", "-kernel", vmlinuz, "-initrd",
                initrd, "-append",
                "console=ttyS0 quiet panic=-1 trv.out=%s trv.gadgets=%d trv.usbip=%d"
                % (share, len(args.gadget), int(args.usbip)),
                "-display", "none", "-serial", "file:" + console, "-monitor", "none", "-no-reboot",
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
                "-virtfs", "local,path=%s,mount_tag=share,security_model=none" % share]
        started = time.time()
        vm = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, errors = vm.communicate(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            vm.kill()
            vm.wait()
            log("stopped after %d s" % args.timeout)
            errors = b""
        output_path = os.path.join(share, "output")
        if os.path.exists(output_path):
            sys.stdout.write(open(output_path, errors="replace").read())
            sys.stdout.flush()
        status_path = os.path.join(share, "status")
        if not os.path.exists(status_path):
            log("the command did not finish; the VM's console:")
            sys.stderr.write(open(console, errors="replace").read()[-4000:] if os.path.exists(console) else "")
            sys.stderr.write(errors.decode(errors="replace"))
            return 124
        log("VM ran %.1f s" % (time.time() - started))
        return int(open(status_path).read().strip() or 1)
    finally:
        shutil.rmtree(share, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
