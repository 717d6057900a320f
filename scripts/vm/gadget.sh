#!/bin/sh
# Inside the test VM: takes USB MIDI gadget N off the bus (as if unplugged) or
# plugs it in again; doing either twice is no error.   usage: gadget.sh unplug|plug N
set -e
udc=/sys/kernel/config/usb_gadget/g$2/UDC
current=$(cat "$udc")
case "$1" in
    unplug) [ -z "$current" ] || echo "" > "$udc" ;;
    plug) [ -n "$current" ] || echo "dummy_udc.$(($2 - 1))" > "$udc" ;;
    *) echo "usage: gadget.sh unplug|plug N" >&2; exit 2 ;;
esac
