#!/bin/sh
# Inside the test VM (scripts/vm/vm_run.py, three gadgets "MERQ TRV-62"): the
# USB MIDI and sequencer end-to-end tests under Xvfb, then the MIDI contract
# tests on the ALSA backend, and trv-update for a user who may not open the
# sequencer and on a sequencer with no client free.   usage: vm_suite.sh BUILD_DIR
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
# trv-update on a sequencer whose 64 user clients are all taken by another
# program (a probe holding them): it says so (exit 9, a port that would not
# open), not "no device" (exit 3); with one client free it lists the ports.
if /usr/bin/python3 - "$build/app/trv-update" <<'EOF'
import errno, json, os, subprocess, sys
held = []
try:
    while len(held) < 64:
        held.append(os.open("/dev/snd/seq", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC))
except OSError as e:
    if e.errno != errno.ENOMEM:
        sys.exit("the sequencer refused a client for another reason: %s" % e)
def listing():
    run = subprocess.run([sys.argv[1], "list", "--json"], capture_output=True, text=True, timeout=60)
    events = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    return run.returncode, events, run.stderr
code, events, err = listing()
error = next((e for e in events if e.get("event") == "error"), {})
if code != 9 or "No free MIDI client" not in error.get("message", "") or err:
    sys.exit("full: exit %d, %s, stderr %r" % (code, events, err))
os.close(held.pop())
code, events, err = listing()
listed = next((e for e in events if e.get("event") == "list"), {})
if code not in (0, 3, 4) or not any(name.startswith("Midi Through:") for name in listed.get("out_ports", [])):
    sys.exit("one client free: exit %d, %s, stderr %r" % (code, events, err))
EOF
then
    echo "ok   trv-update on a full sequencer: exit 9, says so; with one client free it lists the ports"
else
    echo "FAIL trv-update on a full sequencer"
    status=1
fi
exit $status
