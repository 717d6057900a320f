#pragma once
#include <cstdint>
#include <functional>

// What an operation ("Execute" or "Version Check") tells its front end, as it
// happens: facts with their numbers, never a control or a text. The window's
// presenter (app/operation_presenter.h) makes the dialog's texts, control states
// and boxes of them; the command line (app/cli/) its lines and exit status.
//
// Threads: Started, and the Failed and Ended of an operation that does not start,
// come from the dialog thread; the rest from the worker. Each event returns once
// the front end has carried it out: the worker waits meanwhile (a window's box
// until the user has closed it). None comes once the dialog is closing, except
// the Ended that the closing itself makes.
class OperationEvents {
public:
    enum class Operation { Update, VersionCheck };

    // What goes on, for the status line.
    enum class Status {
        Cleared,               // nothing: the last status is over
        Erasing,               // the device prepares for the update, or erases its flash
        Transmitting,          // a block goes out: its offset, of `total` bytes
        WaitingForLateAnswer,  // before the first frame: an answer the last operation gave up on
        // The update's answers left a step in doubt: it lets the line go quiet and
        // starts over from the identity request (the step, status and progress
        // that follow are the new pass's).
        StartingOver,
    };

    // What a progress count measures: an erase in tenths (1 while a request waits
    // for its answer, 10 once accepted), a write in bytes accepted.
    enum class Phase { Erase, Write };

    // Why an operation did not complete, or did not start.
    enum class Failure {
        None,
        InProgress,          // refused: an operation runs already, and goes on
        CantOpenMidiOut,     // the output port did not open, or refused a send
        CantOpenMidiIn,      // the input port did not start
        IdentityTimeOut,     // no answer to any of the identity requests
        BeginTimeOut,        // no answer to the begin frame
        EraseTimeOut,        // no answer to an erase request
        BlockTimeOut,        // a block went unanswered for good
        BootReadTimeOut,     // no answer to the boot version read of an update
        VersionReadTimeOut,  // no answer to a version read of the version check
        IllegalDevice,       // not the expected model, or a version read that failed
        NotInUpdateMode,     // the device is not in its update mode
        TransferError,       // the device refused, or the answers left the update in doubt twice
        WorkerNotStarted,    // the system gave no thread: nothing was sent, nothing said
    };

    // How an operation ended.
    struct Outcome {
        enum class End {
            Completed,   // updated, or versions read
            Failed,      // the operation ran and failed (the front end was told, with Failed)
            NotStarted,  // its ports did not open: nothing else changed
            Closing,     // the dialog closed while it ran
        };
        End end = End::Failed;
        Failure failure = Failure::None;
    };

    // One firmware area in a version check: the device's bytes beside the
    // version of the image an update would write there.
    struct AreaVersion {
        int area = 0;             // FlashArea: AreaBoot, AreaSub, AreaMain
        uint8_t device[4] = {};   // the version field as the device sent it
        bool erased = false;      // its first byte is 0xFF: the area is blank
        char image[5] = {};       // four characters; "    " when no update writes the area
    };

    virtual ~OperationEvents() = default;

    // The operation's ports are open and its worker is about to start; it is busy
    // until its Ended.
    virtual void Started(Operation operation) = 0;
    // The user is to be told of `failure` (an error box in the window); for
    // InProgress only this, otherwise an Ended follows.
    virtual void Failed(Failure failure) = 0;
    // Step `number` of `count` (the rows of the region table; 0 before the first).
    virtual void StepChanged(int number, int count) = 0;
    // What goes on; `offset` and `total` for Transmitting.
    virtual void StatusChanged(Status status, int offset, int total) = 0;
    // A progress count of `phase` begins, to go up to `total`.
    virtual void ProgressStarted(Phase phase, int total) = 0;
    // `done` of `total`.
    virtual void Progress(Phase phase, int done, int total) = 0;
    // The update begins to change the device's flash (after the begin frame was
    // accepted): from here on a failure leaves the progress where it stopped,
    // until the update starts over (Status::StartingOver).
    virtual void ProgrammingStarted() = 0;
    // The codes of the device's identity answer, before the worker decides
    // whether it is the expected model.
    virtual void DeviceIdentified(int familyCode, int modelCode) = 0;
    // The version check's result, in FlashArea order (the window's report box).
    virtual void VersionsRead(const AreaVersion (&areas)[3]) = 0;
    // The operation's end, exactly once for each that started or did not start.
    // From a worker it comes inside RunAsOneStep, with the busy flag cleared in
    // the same step.
    virtual void Ended(const Outcome& outcome) = 0;

    // Carries out `steps` on the dialog thread in one hand-over: no handler of the
    // dialog runs between the calls that `steps` makes, so the user never meets a
    // state halfway. Returns once done. A dialog that is closing drops it.
    virtual void RunAsOneStep(const std::function<void()>& steps) = 0;
};
