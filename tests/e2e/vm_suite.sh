#!/bin/sh
# Inside the test VM (scripts/vm/vm_run.py, three gadgets "MERQ TRV-62"): the
# USB MIDI and sequencer end-to-end tests under Xvfb, then the MIDI contract
# tests on the ALSA backend.   usage: vm_suite.sh BUILD_DIR
build=$1
status=0
xvfb-run -a -s "-noreset -screen 0 1280x1024x24" "$build/tests/e2e_usb_midi_tests" || status=1
TRV_CONTRACT_API=alsa "$build/tests/midi_contract_rtmidi_tests" || status=1
exit $status
