#pragma once
#include <cstdint>
#include <functional>

// What the workers see of the dialog: control texts, control states, the progress
// bar and modal message boxes. Each call takes effect on the dialog thread and
// returns once it has been carried out; a message box returns once the user has
// closed it. The dialog implements this; tests use a recording fake.
//
// Besides the texts the window shows, the workers hand over typed results: the
// device's identity, the versions read, and how each operation ended. The window
// shows its texts and boxes and has no use for them; the command line reports
// from them alone.
class DialogFeedback {
public:
    enum class BoxIcon { Error, Information, Warning };

    // How an operation ("Execute" or "Version Check") ended.
    struct Outcome {
        enum class End { Completed, Failed, Closing };
        End end = End::Failed;
        // The string-table number of what the user was told: IDS_UPDATE_COMPLETED
        // for a completed update, the error box's text for a failure. 0 for a
        // completed version check (its result is the versions), for the end by
        // closing, and for a failure without a box (a worker that never started).
        int stringId = 0;
    };

    // One firmware area in a version check: the device's bytes beside the
    // version of the image an update would write there.
    struct AreaVersion {
        int area = 0;             // FlashArea: AreaBoot, AreaSub, AreaMain
        uint8_t device[4] = {};   // the version field as the device sent it
        bool erased = false;      // its first byte is 0xFF: the area is blank
        char image[5] = {};       // four characters; "    " when no update writes the area
    };

    virtual ~DialogFeedback() = default;
    virtual void SetControlText(int controlId, const char* text) = 0;
    virtual void EnableControl(int controlId, bool enable) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPos(int position) = 0;
    virtual void MessageBox(const char* text, const char* caption, BoxIcon icon) = 0;

    // Carries out `steps` on the dialog thread in one hand-over: no handler of the
    // dialog runs between the calls that `steps` makes, so the user never meets a
    // state halfway. Returns once done. A dialog that is closing drops it.
    virtual void RunAsOneStep(const std::function<void()>& steps) = 0;

    // Typed results. Called from the worker, at most once per operation each
    // (OperationEnded exactly once for an operation that started, or whose
    // ports did not open).
    // The codes of the device's identity answer, before the worker decides
    // whether it is the expected model.
    virtual void DeviceIdentified(int familyCode, int modelCode) = 0;
    // Before the report box, in FlashArea order.
    virtual void VersionsRead(const AreaVersion (&areas)[3]) = 0;
    virtual void OperationEnded(const Outcome& outcome) = 0;
};
