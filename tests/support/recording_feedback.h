/*
 * Gives engine code a DialogFeedback to report to and lets a test look at the result afterwards.
 * Calls that change controls or show a box first go through HandOver, where the test's hook may
 * run, then take the one mutex, update the state and usually add a line to the text log. The typed
 * results take the mutex too, but skip both hook and log. The getters return copies made under the
 * same mutex, so a test may poll on one thread while a worker reports on another.
 */
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/dialog_feedback.h"

namespace testing_support {

// Stands in for the dialog: records every call in order and keeps the state the
// controls would show. Message boxes are answered at once (after `onBox` runs).
// The typed results are kept apart from the events. Between two hand-overs the
// dialog thread is free to run a handler: `betweenHandOvers` stands for it and
// runs before each hand-over, but never inside one made by RunAsOneStep.
class RecordingFeedback : public DialogFeedback {
public:
    struct Box {
        std::string text;
        std::string caption;
        BoxIcon icon;
    };

    void SetControlText(int id, const char* text) override {
        // The hook must run before the lock is taken: the mutex is not recursive, so a hook that
        // calls a getter such as Text would otherwise deadlock. The other control calls keep the
        // same order.
        HandOver();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts[id] = text;
        m_events.push_back("text " + std::to_string(id) + " '" + text + "'");
    }
    void EnableControl(int id, bool enable) override {
        HandOver();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enabled[id] = enable;
        m_events.push_back(std::string(enable ? "enable " : "disable ") + std::to_string(id));
    }
    void SetProgressRange(int low, int high) override {
        HandOver();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rangeLow = low;
        m_rangeHigh = high;
        m_events.push_back("range " + std::to_string(low) + ".." + std::to_string(high));
    }
    void SetProgressPos(int position) override {
        HandOver();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pos = position;
        m_positions.push_back(position);
        // A run of positions is logged as its first one only, except that positions up to 10 are
        // always logged. After a text event, 5, 10, 11, 50 logs "pos 5" and "pos 10"; 11 and 50
        // are left out because the last event is already a position. Positions() still returns all
        // four.
        if (m_events.empty() || m_events.back().rfind("pos ", 0) != 0 || position <= 10)
            m_events.push_back("pos " + std::to_string(position));
    }
    void MessageBox(const char* text, const char* caption, BoxIcon icon) override {
        HandOver();
        std::function<void(const Box&)> hook;
        Box box{text, caption, icon};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_boxes.push_back(box);
            m_events.push_back(std::string("box '") + text + "'");
            // Copied under the lock but called after its release, so the hook may use the getters.
            // It runs on the reporting thread, which goes on only when the hook returns.
            hook = onBox;
        }
        if (hook) hook(box);
    }

    void RunAsOneStep(const std::function<void()>& steps) override {
        // The group gets a single hand-over, before its first step. A nested group gets none,
        // since the depth is already above 0.
        HandOver();
        ++t_stepDepth;
        steps();
        --t_stepDepth;
    }
    void DeviceIdentified(int familyCode, int modelCode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_identities.emplace_back(familyCode, modelCode);
    }
    void VersionsRead(const AreaVersion (&areas)[3]) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces the areas of an earlier reading, whereas identities and outcomes accumulate.
        m_versions.assign(std::begin(areas), std::end(areas));
    }
    void OperationEnded(const Outcome& outcome) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcomes.push_back(outcome);
    }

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

    std::string Text(int id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_texts.find(id);
        return it == m_texts.end() ? std::string() : it->second;
    }
    bool Enabled(int id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_enabled.find(id);
        // A control that was never switched counts as enabled, so true does not prove that
        // EnableControl was called.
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

    std::function<void(const Box&)> onBox;
    std::function<void()> betweenHandOvers;

private:
    void HandOver() {
        // No lock is held here and the depth is still 0, so a hook that calls a control method of
        // this object enters itself again and has to guard against that.
        if (t_stepDepth == 0 && betweenHandOvers) betweenHandOvers();
    }

    // Counted per thread, so one thread's group does not silence the hook for calls from another.
    // All instances used on a thread share the count.
    static inline thread_local int t_stepDepth = 0;
    mutable std::mutex m_mutex;
    std::map<int, std::string> m_texts;
    std::map<int, bool> m_enabled;
    std::vector<Box> m_boxes;
    std::vector<std::string> m_events;
    std::vector<int> m_positions;
    int m_rangeLow = 0, m_rangeHigh = 100, m_pos = 0;
    std::vector<Outcome> m_outcomes;
    std::vector<std::pair<int, int>> m_identities;
    std::vector<AreaVersion> m_versions;
};

}  // namespace testing_support
