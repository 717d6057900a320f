#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/cli_feedback.h"
#include "app/cli/units.h"

// update --all: every unit side by side, each in a process of its own (this
// program again, "update --device ID --json"), so that each has its own
// engine, ports, claim and one MIDI client (one sequencer client per process,
// as the backend keeps it), and one unit that fails or hangs takes no other
// with it. The parent reads their events: a table that redraws in place on a
// terminal, one line per event in a log, their JSON as it comes for a
// script; without --yes it asks once, after every unit has been looked at,
// with the versions each would change. At the end a summary table (JSON:
// "result" per unit, then "summary"). The status is 0 when every unit
// completed or was up to date, else the worst unit's (WorseOf).
struct BenchOptions {
    CliFeedback::Style style = CliFeedback::Style::Plain;
    int width = 0;  // the terminal's columns
    bool yes = false;
    bool reinstall = false;
    std::string program;  // this program, for the children
};

int RunBenchUpdate(const std::vector<Unit>& units, const BenchOptions& options, std::FILE* out);
