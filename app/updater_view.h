#pragma once
#include <functional>
#include <string>
#include <vector>

// What the presenter needs of the main dialog, by control number: texts, control
// states, the progress bar, the two hidden port lists, modal boxes, and the
// carrying of a call to the dialog thread. The Qt dialog and the native dialog
// implement it with their toolkit's calls and nothing else; tests with a recorder.
//
// All but CallOnDialogThread are called on the dialog thread only.
class UpdaterView {
public:
    enum class BoxIcon { Error, Information };

    virtual ~UpdaterView() = default;

    // Carries `call` out on the dialog thread and returns once it is done (a box
    // in it waits for the user). From the dialog thread it runs at once, so the
    // dialog thread never waits for itself. Callable from any thread.
    virtual void CallOnDialogThread(const std::function<void()>& call) = 0;
    // Carries out, for up to about `ms`, the calls of other threads that wait
    // for the dialog thread (the window's event loop, while it closes).
    virtual void ServeWaitingCalls(int ms) = 0;

    virtual void SetText(int controlId, const char* text) = 0;
    // The longer text behind a field's one line (a tooltip), or none for "".
    virtual void SetToolTip(int controlId, const char* text) = 0;
    virtual void Enable(int controlId, bool enable) = 0;
    virtual bool IsEnabled(int controlId) const = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPos(int position) = 0;
    // A modal box owned by the dialog; returns once the user has closed it.
    virtual void ShowBox(const char* text, const char* caption, BoxIcon icon) = 0;

    // The hidden port lists: refilled in this order, with no entry selected.
    virtual void FillList(int listId, const std::vector<std::string>& names) = 0;
    virtual void SelectListEntry(int listId, int index) = 0;
    // The selected entry's index, -1 for none.
    virtual int ListSelection(int listId) const = 0;
    virtual int ListCount(int listId) const = 0;
};
