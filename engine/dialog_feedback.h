#pragma once

// What the workers see of the dialog: control texts, control states, the progress
// bar and modal message boxes. Each call takes effect on the dialog thread and
// returns once it has been carried out; a message box returns once the user has
// closed it. The dialog implements this; tests use a recording fake.
class DialogFeedback {
public:
    enum class BoxIcon { Error, Information, Warning };

    virtual ~DialogFeedback() = default;
    virtual void SetControlText(int controlId, const char* text) = 0;
    virtual void EnableControl(int controlId, bool enable) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPos(int position) = 0;
    virtual void MessageBox(const char* text, const char* caption, BoxIcon icon) = 0;
};
