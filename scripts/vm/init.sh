#!/bin/busybox sh
# The first process of the test VM (built into its initramfs by vm_run.py):
# loads the sequencer and USB MIDI drivers, mounts the host's root read-only
# with a tmpfs over /tmp, plugs in the USB MIDI gadgets asked for, runs the
# command in a chroot on the host's root and powers off. What it does goes to
# the console; the command's output and exit status go to the shared folder.
/bin/busybox mkdir -p /bin /sbin /usr/bin /usr/sbin /proc /sys /dev /host
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

OUT=
GADGETS=0
USBIP=0
for word in $(cat /proc/cmdline); do
    case "$word" in
        trv.out=*) OUT=${word#trv.out=} ;;
        trv.gadgets=*) GADGETS=${word#trv.gadgets=} ;;
        trv.usbip=*) USBIP=${word#trv.usbip=} ;;
    esac
done

for m in virtio_pci 9pnet_virtio 9p snd-seq snd-seq-dummy snd-seq-midi snd-rawmidi; do modprobe "$m"; done
if [ "$GADGETS" -gt 0 ]; then
    for m in configfs libcomposite usb_f_midi snd-usb-audio; do modprobe "$m"; done
    modprobe dummy_hcd num="$GADGETS"
fi
# The USB/IP host side, for devices a program serves (sim/trv-usbip-devices).
if [ "$USBIP" = 1 ]; then
    for m in snd-usb-audio vhci-hcd; do modprobe "$m"; done
fi

# The 9p devices appear a moment after their driver loads.
for i in $(seq 1 50); do
    mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host 2>/dev/null && break
    sleep 0.1
done
# /tmp: the host's, with a tmpfs over it (what is there is seen, writes stay in
# the VM): a checkout or build under the host's /tmp is reachable from inside.
mkdir -p /overlay
mount -t tmpfs overlay /overlay
mkdir -p /overlay/upper /overlay/work
modprobe overlay
mount -t overlay tmp -o lowerdir=/host/tmp,upperdir=/overlay/upper,workdir=/overlay/work /host/tmp ||
    mount -t tmpfs tmp /host/tmp
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mkdir -p /host/dev/shm /host/dev/pts
mount -t tmpfs shm /host/dev/shm
mount -t devpts pts /host/dev/pts
mount -t tmpfs run /host/run
# The shared folder sits where it is on the host (a virtio 9p share mounts once).
SHARE="/host$OUT"
mkdir -p "$SHARE"
mount -t 9p -o trans=virtio,version=9p2000.L share "$SHARE" || { echo "vm: no shared folder"; poweroff -f; }

if [ "$GADGETS" -gt 0 ]; then
    mount -t configfs none /sys/kernel/config
    mount -t configfs none /host/sys/kernel/config
    # Gadget N: product string from the share, its own raw MIDI card at index 9+N,
    # plugged into dummy_udc.N-1.
    n=1
    while [ "$n" -le "$GADGETS" ]; do
        g=/sys/kernel/config/usb_gadget/g$n
        mkdir "$g"
        echo 0x1209 > "$g/idVendor"
        echo 0x0001 > "$g/idProduct"
        mkdir "$g/strings/0x409"
        echo "TRV test" > "$g/strings/0x409/manufacturer"
        sed -n "${n}p" "$SHARE/gadgets" > "$g/strings/0x409/product"
        echo "TRV$n" > "$g/strings/0x409/serialnumber"
        mkdir "$g/configs/c.1" "$g/functions/midi.usb0"
        echo $((9 + n)) > "$g/functions/midi.usb0/index"
        echo "trvgadget$n" > "$g/functions/midi.usb0/id"
        ln -s "$g/functions/midi.usb0" "$g/configs/c.1/"
        echo "dummy_udc.$((n - 1))" > "$g/UDC"
        n=$((n + 1))
    done
    # Plugged in: the host side's sequencer clients appear once snd-usb-audio has bound.
    for i in $(seq 1 100); do
        [ "$(grep -c 'card=' /proc/asound/seq/clients 2>/dev/null)" -ge $((2 * GADGETS)) ] && break
        sleep 0.1
    done
fi

echo "vm: running the command"
chroot /host /bin/sh "$OUT/command.sh" > "$SHARE/output" 2>&1
echo $? > "$SHARE/status"
sync
echo "vm: done"
poweroff -f
