/*
 * Records what an operation reports and what its window would show, so that a test can check both
 * without a real dialog. Events enter RecordingFeedback, which saves identities, versions and
 * outcomes and passes each event on to the presenter; the presenter works on RecordingView, which
 * keeps the latest state per control id beside an ordered log in text. Each class guards its
 * records with a mutex of its own and hands out copies, so a test may read while an operation runs
 * on another thread. The presenter and the hooks are called with neither mutex held, so what they
 * run can use the getters.
 */
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/operation_presenter.h"
#include "app/updater_view.h"
#include "engine/operation_events.h"
#include "platform/clock.h"

namespace testing_support {

// Stands in for the dialog's controls: records every change in order and keeps
// the state the controls would show. Boxes are answered at once (after `onBox`
// runs). Between two hand-overs the dialog thread is free to run a handler:
// `betweenHandOvers` stands for it and runs before each hand-over, but never
// inside one. A hand-over runs at once, on the calling thread.
class RecordingView : public UpdaterView {
public:
    // Holds copies of the strings, so a recorded box outlives the pointers ShowBox was given.
    struct Box {
        std::string text;
        std::string caption;
        BoxIcon icon;
    };

    void CallOnDialogThread(const std::function<void()>& call) override {
        // Only the outermost hand-over on a thread runs the hook; one nested in `call` finds the
        // depth at 1 or more and skips it. The depth is still 0 while the hook runs, so a
        // hand-over made from the hook would start the hook again.
        if (t_stepDepth == 0 && betweenHandOvers) betweenHandOvers();
        ++t_stepDepth;
        call();
        --t_stepDepth;
    }
    // Hand-overs run at once on the caller's thread, so none is ever waiting here and only the
    // time has to pass.
    void ServeWaitingCalls(int ms) override { platform::SleepRealMs(ms); }

    void SetText(int id, const char* text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts[id] = text;
        m_events.push_back("text " + std::to_string(id) + " '" + text + "'");
    }
    void SetToolTip(int id, const char* text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toolTips[id] = text;
        m_events.push_back("tooltip " + std::to_string(id) + " '" + text + "'");
    }
    void Enable(int id, bool enable) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enabled[id] = enable;
        m_events.push_back(std::string(enable ? "enable " : "disable ") + std::to_string(id));
    }
    // Takes no lock itself: Enabled does, and the mutex is not recursive.
    bool IsEnabled(int id) const override { return Enabled(id); }
    void SetProgressRange(int low, int high) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rangeLow = low;
        m_rangeHigh = high;
        m_events.push_back("range " + std::to_string(low) + ".." + std::to_string(high));
    }
    void SetProgressPos(int position) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pos = position;
        m_positions.push_back(position);
        // The log gets only the first of a run of positions, plus any up to 10, while m_positions
        // gets them all. Positions 5, 20, 30, then a text, then 40 log as "pos 5", the text and
        // "pos 40". Any other event in between starts a new run.
        if (m_events.empty() || m_events.back().rfind("pos ", 0) != 0 || position <= 10)
            m_events.push_back("pos " + std::to_string(position));
    }
    void ShowBox(const char* text, const char* caption, BoxIcon icon) override {
        std::function<void(const Box&)> hook;
        Box box{text, caption, icon};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_boxes.push_back(box);
            m_events.push_back(std::string("box '") + text + "'");
            // The hook is copied under the lock and run after its release, since a hook that calls
            // a getter such as Boxes() would otherwise deadlock. The box is recorded by then, so
            // the hook finds it there.
            hook = onBox;
        }
        if (hook) hook(box);
    }
    void FillList(int id, const std::vector<std::string>& names) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists[id] = names;
        // New contents drop the old selection, so an entry has to be selected again after each
        // fill; -1 means none.
        m_selection[id] = -1;
    }
    void SelectListEntry(int id, int index) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The index is kept as given, without a check against the list's length.
        m_selection[id] = index;
    }
    int ListSelection(int id) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_selection.find(id);
        return it == m_selection.end() ? -1 : it->second;
    }
    int ListCount(int id) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_lists.find(id);
        return it == m_lists.end() ? 0 : static_cast<int>(it->second.size());
    }

    std::string Text(int id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_texts.find(id);
        return it == m_texts.end() ? std::string() : it->second;
    }
    std::string ToolTip(int id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_toolTips.find(id);
        return it == m_toolTips.end() ? std::string() : it->second;
    }
    bool Enabled(int id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_enabled.find(id);
        // A control never enabled or disabled counts as enabled.
        return it == m_enabled.end() ? true : it->second;
    }
    std::vector<Box> Boxes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_boxes;
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t EventCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    std::vector<int> Positions() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_positions;
    }
    int Pos() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pos;
    }
    std::pair<int, int> Range() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_rangeLow, m_rangeHigh};
    }

    // Both hooks are assigned without the lock, so set them before another thread can reach the
    // view.
    std::function<void(const Box&)> onBox;
    std::function<void()> betweenHandOvers;

private:
    // Counted per thread, so a hand-over on one thread does not keep the hook from running on
    // another. Being static, it is shared by all views used on the same thread.
    static inline thread_local int t_stepDepth = 0;
    mutable std::mutex m_mutex;
    std::map<int, std::string> m_texts, m_toolTips;
    std::map<int, bool> m_enabled;
    std::map<int, std::vector<std::string>> m_lists;
    std::map<int, int> m_selection;
    std::vector<Box> m_boxes;
    // Filling a list or selecting an entry leaves no entry here; tests see those through ListCount
    // and ListSelection.
    std::vector<std::string> m_events;
    std::vector<int> m_positions;
    int m_rangeLow = 0, m_rangeHigh = 100, m_pos = 0;
};

// Stands in for the dialog as the core sees it: the window's presenter over a
// recording view, so that the texts and states are the window's own. The typed
// results (identity, versions, outcomes) are kept apart from the view.
class RecordingFeedback : public OperationEvents {
public:
    using Box = RecordingView::Box;

    void Started(Operation operation) override { m_presenter.Started(operation); }
    void Failed(Failure failure) override { m_presenter.Failed(failure); }
    void StepChanged(int number, int count) override { m_presenter.StepChanged(number, count); }
    void StatusChanged(Status status, int offset, int total) override {
        m_presenter.StatusChanged(status, offset, total);
    }
    void ProgressStarted(Phase phase, int total) override { m_presenter.ProgressStarted(phase, total); }
    void Progress(Phase phase, int done, int total) override { m_presenter.Progress(phase, done, total); }
    void ProgrammingStarted() override { m_presenter.ProgrammingStarted(); }
    void DeviceIdentified(int familyCode, int modelCode) override {
        {
            // Recorded before the presenter hears of it, so a hook run during the presenter's call
            // already finds the new identity.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_identities.emplace_back(familyCode, modelCode);
        }
        m_presenter.DeviceIdentified(familyCode, modelCode);
    }
    void VersionsRead(const AreaVersion (&areas)[3]) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Replaces the earlier reading, so Versions() holds the last three areas or, before
            // any reading, nothing; identities and outcomes pile up instead.
            m_versions.assign(std::begin(areas), std::end(areas));
        }
        m_presenter.VersionsRead(areas);
    }
    void Ended(const Outcome& outcome) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcomes.push_back(outcome);
        }
        m_presenter.Ended(outcome);
    }
    void RunAsOneStep(const std::function<void()>& steps) override { m_presenter.RunAsOneStep(steps); }

    // The outcome of the last operation, if one has ended.
    std::optional<Outcome> LastOutcome() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_outcomes.empty()) return std::nullopt;
        return m_outcomes.back();
    }
    std::vector<Outcome> Outcomes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcomes;
    }
    std::vector<std::pair<int, int>> Identities() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_identities;
    }
    std::vector<AreaVersion> Versions() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_versions;
    }

    // What the controls show.
    void SetControlText(int id, const char* text) { m_view.SetText(id, text); }
    std::string Text(int id) const { return m_view.Text(id); }
    bool Enabled(int id) const { return m_view.Enabled(id); }
    std::vector<Box> Boxes() const { return m_view.Boxes(); }
    std::vector<std::string> Events() const { return m_view.Events(); }
    size_t EventCount() const { return m_view.EventCount(); }
    std::vector<int> Positions() const { return m_view.Positions(); }
    int Pos() const { return m_view.Pos(); }
    std::pair<int, int> Range() const { return m_view.Range(); }

    RecordingView& View() { return m_view; }
    // These refer to the view's own hooks: assigning one here sets what the view runs.
    std::function<void(const Box&)>& onBox = m_view.onBox;
    std::function<void()>& betweenHandOvers = m_view.betweenHandOvers;

private:
    RecordingView m_view;
    // Must stay declared after m_view, because members are constructed in order of declaration and
    // the presenter is given the view.
    OperationPresenter m_presenter{m_view};
    // Guards the three typed records below; the view's state is under the view's own mutex.
    mutable std::mutex m_mutex;
    std::vector<Outcome> m_outcomes;
    std::vector<std::pair<int, int>> m_identities;
    std::vector<AreaVersion> m_versions;
};

}  // namespace testing_support
