#!/bin/sh
# Runs a Windows program through Wine for the tests. Wine runs quiet, so a run
# that Wine itself ended (a crash, a loader failure) would fail with no word:
# the status and the time it took are told on stderr whenever it is not 0.
start=$(date +%s%N)
/usr/lib/wine/wine64 "$@"
status=$?
if [ "$status" != 0 ]; then
    echo "wine64 ended with status $status after $(( ($(date +%s%N) - start) / 1000000 )) ms: $*" >&2
fi
exit "$status"
