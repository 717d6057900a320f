#pragma once
#include <atomic>
#include <functional>

#include "app/updater_view.h"
#include "engine/operation_events.h"

// Turns each operation's events into the main dialog's texts, control states and
// boxes, in the order they come: each change is carried out on the dialog thread
// while the worker waits, and none once the window has closed.
class OperationPresenter : public OperationEvents {
public:
    explicit OperationPresenter(UpdaterView& view) : m_view(view) {}

    void Started(Operation operation) override;
    void Failed(Failure failure) override;
    void StepChanged(int number, int count) override;
    void StatusChanged(Status status, int offset, int total) override;
    void ProgressStarted(Phase phase, int total) override;
    void Progress(Phase phase, int done, int total) override;
    void ProgrammingStarted() override { m_programming = true; }
    // The window shows the device's answer only through what follows from it.
    void DeviceIdentified(int, int) override {}
    void VersionsRead(const AreaVersion (&areas)[3]) override;
    void Ended(const Outcome& outcome) override;
    void RunAsOneStep(const std::function<void()>& steps) override;

    // The shared control operations (dialog thread). RestoreIdleControls enables
    // "Execute" and "Rescan Device"; the busy flag that it also clears is the
    // core's, cleared in the same step as the operation's end.
    void RestoreIdleControls();
    void EnableExecute(bool enable);
    void ClearProgress();

    // The window has gone (dialog thread): nothing more is shown, above all no
    // box over a hidden window.
    void Close() { m_closed = true; }

    // Told how each operation ended, on the dialog thread, in the step that
    // ended it, once the window holds the end state (not yet painted), with
    // the string-table number of what the window says of it (0 for nothing).
    using OutcomeHook = std::function<void(const Outcome& outcome, int messageId)>;
    void SetOutcomeHook(OutcomeHook hook) { m_outcomeHook = std::move(hook); }

    // The string-table number of what the user is told of `failure`; 0 for none.
    static int MessageId(Failure failure);

private:
    // Carries `change` out on the dialog thread, unless the window has gone.
    template <typename Change>
    void Show(const Change& change);
    // The end state in the controls (dialog thread, the window still there).
    void ShowEnd(const Outcome& outcome);

    UpdaterView& m_view;
    Operation m_operation = Operation::Update;  // dialog thread
    // Set by the worker once the update changes the flash; from then on a
    // failure leaves the fields where the update stopped.
    std::atomic<bool> m_programming{false};
    bool m_closed = false;  // dialog thread
    OutcomeHook m_outcomeHook;
};
