# Writes the man page of trv-update from its own --help text, so that the two
# never differ. Run with -DPROGRAM=... -DOUTPUT=... -DVERSION=...
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
# troff: a leading dot or quote would be a request; backslashes and dashes escaped.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
file(WRITE ${OUTPUT} ".TH TRV-UPDATE 1 \"December 2026\" \"trv-update ${VERSION}\" \"User Commands\"
.SH NAME
trv\\-update \\- update the firmware of a MERQ TRV\\-62 over MIDI, without a window
.SH SYNOPSIS
.B trv\\-update list
[\\fB\\-\\-versions\\fR] [\\fB\\-\\-instance\\fR \\fIN\\fR] [\\fB\\-\\-json\\fR]
.br
.B trv\\-update versions
[\\fB\\-\\-device\\fR \\fIID\\fR | \\fB\\-\\-instance\\fR \\fIN\\fR] [\\fB\\-\\-json\\fR]
.br
.B trv\\-update update
[\\fB\\-\\-device\\fR \\fIID\\fR | \\fB\\-\\-instance\\fR \\fIN\\fR | \\fB\\-\\-all\\fR] [\\fB\\-\\-yes\\fR] [\\fB\\-\\-reinstall\\fR] [\\fB\\-\\-json\\fR [\\fB\\-\\-confirm\\-on\\-stdin\\fR]]
.br
.B trv\\-update history
[\\fB\\-\\-json\\fR]
.br
.B trv\\-update
\\fBhelp\\fR | \\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR
.SH DESCRIPTION
.nf
${help}.fi
.SH FILES
.TP
.I $XDG_STATE_HOME/trv\\-updater/history.jsonl
One JSON line per update: time, unit, name, identity, versions before and after,
result, exit status, message, seconds. Where \\fB$XDG_STATE_HOME\\fR is not set, or not a
folder of the effective user's own, \\fI.local/state/trv\\-updater/history.jsonl\\fR in the
home folder that the password database gives that user. Each folder on the way is
opened without following links and must belong to the user, the file is mode 0600,
never a link, and each line is written whole under a lock.
.TP
.I $XDG_RUNTIME_DIR/trv\\-updater
Instance numbers: lock files shared with the window, \\fBmerq\\-trv62\\-updater\\fR, taken
only with \\fB\\-\\-instance\\fR \\fIN\\fR. Where the runtime folder is missing or not the
effective user's own (a bare \\fBsu\\fR, \\fBsudo \\-E\\fR), that of the user's login session,
\\fI/run/user/UID/trv\\-updater\\fR; and \\fI.cache/trv\\-updater\\fR in the home folder that the
password database gives the effective user (\\fB$HOME\\fR is not used), alone where there
is no runtime folder and beside the login session's, so that copies started with
and without a session never hold the same number. Each folder on the way is opened
without following links and must belong to that user and be closed to others'
writes. Where none can be had, \\fB\\-\\-instance\\fR ends with exit status 12.
.SH SIGNALS
The first SIGINT or SIGTERM closes the MIDI ports as the window's close does (nothing
more is sent to the device) and ends the program within 5 seconds, even while a MIDI
server no longer answers; a second one ends it at once. Both give exit status 10.
\\fBupdate \\-\\-all\\fR passes the first one on to each unit's process, once.
SIGHUP (the terminal closed) and SIGPIPE (the output pipe closed) do not stop an update:
it runs to its end, and the exit status is its outcome's.
.SH MIDI ACCESS
On Linux the device appears on the ALSA sequencer, \\fI/dev/snd/seq\\fR. Where that
exists but this user may not open it, a command that finds no device says why and ends
with exit status 13: add the user to the \\fBaudio\\fR group (and log in again), or run it from a
desktop session, which grants access to the sound devices.
.PP
One updater at a time on a unit: an updater that finds another updater's connection
to the unit's ports (the MIDI system's own record, which every program and every
namespace that shares the MIDI system sees) reports the unit \"in use by another
updater\" (exit status 14) and sends nothing.
.SH SEE ALSO
.BR merq\\-trv62\\-updater (1),
.BR trv\\-sim\\-device (1)
")
