/*
 * Maps each failure to a string-table number in a single switch; the failure text is looked up
 * through that same number, so the two cannot disagree.
 */
#include "app/operation_texts.h"

#include "res/resource_ids.h"
#include "res/strings.h"

namespace operation_texts {

using Failure = OperationEvents::Failure;

int FailureMessageId(Failure failure) {
    switch (failure) {
        case Failure::InProgress: return IDS_IN_PROGRESS;
        case Failure::CantOpenMidiOut: return IDS_CANT_OPEN_MIDI_OUT;
        case Failure::CantOpenMidiIn: return IDS_CANT_OPEN_MIDI_IN;
        case Failure::IdentityTimeOut: return IDS_TIMEOUT_1;
        case Failure::BeginTimeOut: return IDS_TIMEOUT_2;
        case Failure::EraseTimeOut: return IDS_TIMEOUT_3;
        case Failure::BlockTimeOut: return IDS_TIMEOUT_4;
        case Failure::BootReadTimeOut: return IDS_TIMEOUT_5;
        case Failure::VersionReadTimeOut: return IDS_TIMEOUT_6;
        case Failure::IllegalDevice: return IDS_ILLEGAL_DEVICE;
        case Failure::NotInUpdateMode: return IDS_SET_UPDATE_MODE;
        case Failure::TransferError: return IDS_TRANSFER_ERROR;
        case Failure::None:
        case Failure::WorkerNotStarted: return 0;
    }
    // Reached by a value that no case lists. The switch has no default label, so a compiler can
    // warn when a new failure is left out above.
    return 0;
}

const char* FailureText(Failure failure) {
    const int id = FailureMessageId(failure);
    // The test keeps 0 from reaching LoadResString: BlockTimeOut loads IDS_TIMEOUT_4, while None
    // skips the lookup.
    return id != 0 ? LoadResString(id) : "";
}

const char* UpdateCompletedText() { return LoadResString(IDS_UPDATE_COMPLETED); }

const char* ErasingText() { return LoadResString(IDS_ERASING); }

}  // namespace operation_texts
