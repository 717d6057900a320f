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
.SH DESCRIPTION
.nf
${help}.fi
.SH FILES
Instance numbers are lock files in \\fI$XDG_RUNTIME_DIR/trv\\-updater\\fR, shared with
the window, \\fBmerq\\-trv62\\-updater\\fR.
")
