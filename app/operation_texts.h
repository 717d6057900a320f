#pragma once

#include "engine/operation_events.h"

// The words of an operation's results, taken from the string table: the window
// shows them and the command line prints the same, so neither keeps a copy and
// a reworded string changes both.
namespace operation_texts {

// The string-table number of a failure's message; 0 for one the window shows no
// message for (none; a worker that never started).
int FailureMessageId(OperationEvents::Failure failure);
// The failure's message ("Transfer error occurred.", "Time out error(4)"); empty
// where FailureMessageId is 0.
const char* FailureText(OperationEvents::Failure failure);
// "Version update completed."
const char* UpdateCompletedText();
// "Erasing Flash memory."
const char* ErasingText();

}  // namespace operation_texts
