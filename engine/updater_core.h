#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/dialog_feedback.h"
#include "engine/region_table.h"
#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "protocol/frame_sender.h"
#include "protocol/reply_dispatcher.h"
#include "protocol/reply_state.h"

// Time-outs and retry limits of the update protocol, in milliseconds.
constexpr int64_t kIdentityTimeoutMs = 10000;
constexpr int64_t kIdentityPauseMs = 500;
constexpr int kIdentityAttempts = 3;
constexpr int64_t kBeginTimeoutMs = 30000;
constexpr int64_t kProgramPauseMs = 500;
constexpr int64_t kEraseTimeoutMs = 30000;
constexpr int kEraseRetryLimit = 5;   // the seventh error reply to one erase request ends it
constexpr int64_t kBlockTimeoutMs = 1000;
constexpr int kBlockRetryLimit = 30;  // a block goes out at most 32 times
constexpr int64_t kReadTimeoutMs = 30000;
// After a block that went out more than once was accepted, the next block waits
// until every attempt has been answered or no answer has come for this long, so
// that a late answer to an earlier attempt is not taken for the next block. A
// block that drew an error answer waits for the full quiet time: a device may
// follow an error with a further answer to the same frame.
constexpr int64_t kLateAnswerQuietMs = 2 * 1000;
constexpr int kBlockSize = 256;
constexpr int kEraseTail = 4096;
constexpr int kFamilyCode = 0x72;
constexpr int kModelCode = 7;

// Everything of the main dialog that outlives one operation, without the window:
// the ports, the reply state, the receiver thread and the workers. The dialog owns
// one and reaches the user through DialogFeedback; tests drive it directly.
class UpdaterCore {
public:
    UpdaterCore(midi::MidiService& service, DialogFeedback& feedback);
    ~UpdaterCore();
    UpdaterCore(const UpdaterCore&) = delete;
    UpdaterCore& operator=(const UpdaterCore&) = delete;

    // --- dialog side (dialog thread) ---
    bool StartReceiver();
    // The handlers of "Execute" and "Version Check": busy check, open both ports,
    // disable the controls, start the worker. Errors are shown here.
    void OnExecute(int32_t outIndex, int32_t inIndex);
    void OnVersionCheck(int32_t outIndex, int32_t inIndex);
    // Closing: stop the receiver, close both ports, wake any waiting worker for
    // good. Nothing more reaches the device or the dialog's controls afterwards.
    void OnDestroy();
    bool WorkersFinished() const;
    void JoinReceiver();
    void JoinWorkers();
    bool Busy() const { return m_busy.load() != 0; }
    // Tests and releases with another table.
    void SetRegionTable(RegionTable table) { m_regions = table; }

    // --- shared control operations (any thread) ---
    void RestoreIdleControls();
    void EnableExecute(bool enable);
    void ClearProgress();

    // --- worker bodies and their steps (worker thread) ---
    static unsigned UpdateThreadProc(UpdaterCore* dialog);
    static unsigned VersionCheckThreadProc(UpdaterCore* dialog);
    static unsigned ReceiverThreadProc(UpdaterCore* dialog);
    int ProgramImages();
    int EraseRegion(int32_t address, int32_t size);
    int WriteRegion(int32_t address, int32_t size, int32_t imageId);
    // `bytes` (optional, 4 bytes) receives the version field as the device sent it.
    int ReadDeviceVersion(int area, char* out, uint8_t* bytes = nullptr);

    const uint8_t* m_pImage = nullptr;
    int32_t m_imageSize = 0;
    midi::MidiInPort m_midiIn;
    midi::MidiOutPort m_midiOut;
    FrameSender m_sender;
    ReplyState m_state;
    ReplyDispatcher m_dispatcher;
    std::atomic<int32_t> m_busy{0};
    std::atomic<int32_t> m_receiverRunning{0};

private:
    enum class Wait { Replied, TimedOut, Closing };
    enum class Operation { Update, VersionCheck };

    void StartOperation(Operation operation, int32_t outIndex, int32_t inIndex);
    // Opens a request before its first attempt goes out: from then on, answers of
    // `kinds` that arrive count for it (see ReplyState). Clears what earlier
    // answers left: the identity codes, and g_readCount for a read.
    void BeginRequest(uint32_t kinds);
    // Waits up to `ms` for the next answer counted for the open request.
    Wait WaitReply(int64_t ms);
    // Takes the next answer counted for the open request, if one is there.
    bool TakeAnswer();
    // After an accepted answer to a request sent `attempts` times: returns once
    // no answer came for `quietMs` or, unless `untilQuiet`, once every attempt has
    // been answered. Absorbs a bounded number of answers. False when more answers
    // came than frames went out: some answer on this line stood for another frame,
    // and no acceptance before it can be trusted.
    bool AbsorbLateAnswers(uint32_t attempts, int64_t quietMs, bool untilQuiet);
    int32_t ReplyStatus();
    // A request sent `attempts` times that the worker gave up on after waiting
    // `timeoutMs`: its answer may still come, up to twice its time-out after it
    // went out. The next operation lets it arrive first (AbsorbStaleAnswers).
    void NoteUnanswered(uint32_t attempts, int64_t timeoutMs);
    // Start of a worker: waits, bounded, for the late answers noted above.
    void AbsorbStaleAnswers();
    // Identity exchange of both workers: 0 when the device is the expected model;
    // -1 when the worker ends (already reported, or closing).
    int IdentifyDevice(bool clearProgressOnError);
    // Reads the four bytes at `address` into `out`: 0, or -1 after telling the user
    // (timeoutText for no answer, errorText for a failed or short read) or when closing.
    int ReadVersionField(uint32_t address, uint8_t* out, int timeoutText, int errorText);
    // Error box with a string-table text, then (optionally) ClearProgress, then RestoreIdleControls.
    void Fail(int stringId, bool clearProgress);
    // The end of the running operation: `endState` (control changes, and
    // RestoreIdleControls, which clears the busy flag) and the outcome, in one
    // step on the dialog thread. Nothing when the dialog is closing, or when the
    // closing has already ended the operation.
    void Finish(const std::function<void()>& endState, DialogFeedback::Outcome outcome);

    // Feedback, dropped once the dialog is closing.
    bool Closing() const { return m_state.m_closing.load(); }
    void ErrorBox(int stringId);
    void SetStatusText(const char* text);
    void SetStepText(const char* text);
    void SetProgressRange(int low, int high);
    void SetProgressPos(int position);
    void ShowReport(const char* text);
    void ReportIdentity(int32_t familyCode, int32_t modelCode);
    void ReportVersions(const DialogFeedback::AreaVersion (&areas)[3]);
    // An operation that ends before a worker has started (its ports did not open).
    void ReportNotStarted(int stringId);

    // True from the start of an operation until its outcome has been handed
    // over: by the worker's end, or by the closing that ended it.
    std::atomic<bool> m_outcomePending{false};

    // Late answers the last operation left on their way (under m_replyLock).
    uint32_t m_staleAnswers = 0;
    std::chrono::steady_clock::time_point m_staleUntil{};

    DialogFeedback& m_feedback;
    RegionTable m_regions = g_regions;
    platform::Thread m_receiverThread;
    std::vector<std::unique_ptr<platform::Thread>> m_workers;
};
