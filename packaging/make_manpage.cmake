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
.B trv\\-update
.I COMMAND
[\\fB\\-\\-instance\\fR \\fIN\\fR] [\\fB\\-\\-json\\fR] [\\fB\\-\\-yes\\fR]
.br
.B trv\\-update
\\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR
.SH DESCRIPTION
.nf
${help}.fi
.SH FILES
Instance numbers are lock files in \\fI$XDG_RUNTIME_DIR/trv\\-updater\\fR, shared with
the window, \\fBmerq\\-trv62\\-updater\\fR. Where the runtime folder is missing or not the
effective user's own (a bare \\fBsu\\fR, \\fBsudo \\-E\\fR), they are in \\fI.cache/trv\\-updater\\fR in
the home folder that the password database gives the effective user (\\fB$HOME\\fR is not
used); each folder on the way is opened without following links and must belong to that
user and be closed to others' writes. Where neither can be had, \\fBversions\\fR and
\\fBupdate\\fR end with exit status 12; \\fBlist\\fR takes no instance number and needs none.
.SH SIGNALS
The first SIGINT or SIGTERM closes the MIDI ports as the window's close does (nothing
more is sent to the device) and ends the program within 5 seconds, even while a MIDI
server no longer answers; a second one ends it at once. Both give exit status 10.
SIGHUP (the terminal closed) and SIGPIPE (the output pipe closed) do not stop an update:
it runs to its end, and the exit status is its outcome's.
.SH MIDI ACCESS
On Linux the device appears on the ALSA sequencer, \\fI/dev/snd/seq\\fR. Where that
exists but this user may not open it, a command that finds no device says why and ends
with exit status 13: add the user to the \\fBaudio\\fR group (and log in again), or run it from a
desktop session, which grants access to the sound devices.
")
