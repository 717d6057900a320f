#!/bin/sh
# Inside the test VM (scripts/vm/vm_run.py, three gadgets "MERQ TRV-62"): the
# USB MIDI and sequencer end-to-end tests under Xvfb, then the MIDI contract
# tests on the ALSA backend, and trv-update for a user who may not open the
# sequencer.   usage: vm_suite.sh BUILD_DIR
build=$1
status=0
xvfb-run -a -s "-noreset -screen 0 1280x1024x24" "$build/tests/e2e_usb_midi_tests" || status=1
TRV_CONTRACT_API=alsa "$build/tests/midi_contract_system_tests" || status=1

# trv-update for a user who may not open the sequencer: it says why and what
# helps (exit 13), and nothing of JACK's own (no server runs to be probed).
# nobody runs a copy on the VM's own /tmp: the shared build tree may lie in a
# folder only its owner may enter.
mode=$(stat -c %a /dev/snd/seq)
chmod 600 /dev/snd/seq
mkdir -p -m 0777 /tmp/denied
cp "$build/app/trv-update" /tmp/denied/trv-update && chmod 755 /tmp/denied/trv-update
if ! su -s /bin/sh nobody -c "test -x /tmp/denied/trv-update"; then
    echo "FAIL trv-update without access to the sequencer: nobody may not run the copy in /tmp/denied"
    status=1
fi
su -s /bin/sh nobody -c "HOME=/tmp/denied XDG_RUNTIME_DIR=/tmp/denied /tmp/denied/trv-update list" \
    >/tmp/denied/out 2>/tmp/denied/err
code=$?
chmod "$mode" /dev/snd/seq
if [ "$code" = 13 ] && grep -q '"audio" group' /tmp/denied/out && ! grep -q -i jack /tmp/denied/err \
        && [ ! -s /tmp/denied/err ]; then
    echo "ok   trv-update without access to the sequencer: exit 13, says why"
else
    echo "FAIL trv-update without access to the sequencer: exit $code"; cat /tmp/denied/out /tmp/denied/err
    status=1
fi
exit $status
