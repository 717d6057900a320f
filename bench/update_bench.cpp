// A full update against the simulated device on the virtual service, no device
// delay, in both completion modes of the service. Reports the 1024-block transfer
// (from the write's first block to its last acknowledgement), the host time per
// block, the process CPU time, and the allocations the worker makes per block.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>

#include "app/operation_presenter.h"
#include "app/updater_view.h"
#include "engine/updater_core.h"
#include "engine/worker_session.h"
#include "midi/virtual/virtual_midi_service.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"

namespace {
std::atomic<std::thread::id> g_countedThread{};
std::atomic<long> g_allocations{0};
}  // namespace

// Replacing the global allocator pair is standard; GCC's pairing check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (std::this_thread::get_id() == g_countedThread.load(std::memory_order_relaxed)) ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// The front end as the benchmark sees it: times the write, counts the worker's
// allocations, and hands each event on to `next` (the window's presenter) if set.
class TimingEvents : public OperationEvents {
public:
    explicit TimingEvents(OperationEvents* next = nullptr) : m_next(next) {}
    void Started(Operation operation) override {
        if (m_next) m_next->Started(operation);
    }
    void Failed(Failure failure) override {
        failed = true;
        if (m_next) m_next->Failed(failure);
    }
    void StepChanged(int number, int count) override {
        if (m_next) m_next->StepChanged(number, count);
    }
    void StatusChanged(Status status, int offset, int total) override {
        if (m_next) m_next->StatusChanged(status, offset, total);
    }
    void ProgressStarted(Phase phase, int total) override {
        if (phase == Phase::Write && total == 262144) {
            start = Clock::now();
            g_allocations = 0;
            g_countedThread = std::this_thread::get_id();
        }
        if (m_next) m_next->ProgressStarted(phase, total);
    }
    void Progress(Phase phase, int done, int total) override {
        if (m_next) m_next->Progress(phase, done, total);
        if (phase == Phase::Write && done == 262144) {
            end = Clock::now();
            g_countedThread = std::thread::id{};
            allocations = g_allocations.load();
        }
    }
    void ProgrammingStarted() override {
        if (m_next) m_next->ProgrammingStarted();
    }
    void DeviceIdentified(int family, int model) override {
        if (m_next) m_next->DeviceIdentified(family, model);
    }
    void VersionsRead(const AreaVersion (&areas)[3]) override {
        if (m_next) m_next->VersionsRead(areas);
    }
    void Ended(const Outcome& outcome) override {
        if (m_next) m_next->Ended(outcome);
    }
    void RunAsOneStep(const std::function<void()>& steps) override {
        if (m_next) {
            m_next->RunAsOneStep(steps);
        } else {
            steps();
        }
    }

    Clock::time_point start, end;
    long allocations = 0;
    bool failed = false;

private:
    OperationEvents* m_next;
};

// A window whose every change costs nothing: what is left is the presenter's own
// work (the texts it formats, the hand-overs it makes).
class NullView : public UpdaterView {
public:
    void CallOnDialogThread(const std::function<void()>& call) override { call(); }
    void ServeWaitingCalls(int) override {}
    void SetText(int, const char*) override {}
    void SetToolTip(int, const char*) override {}
    void Enable(int, bool) override {}
    bool IsEnabled(int) const override { return true; }
    void SetProgressRange(int, int) override {}
    void SetProgressPos(int) override {}
    void ShowBox(const char*, const char*, BoxIcon) override {}
    void FillList(int, const std::vector<std::string>&) override {}
    void SelectListEntry(int, int) override {}
    int ListSelection(int) const override { return -1; }
    int ListCount(int) const override { return 0; }
};

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// range(0): 0, each send done before it returns; 1, done on the service thread.
// range(1): 0, the events alone; 1, through the window's presenter to a view
// that does nothing.
void BM_FullUpdate(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? midi::VirtualMidiService::Completion::BeforeReturn
                                          : midi::VirtualMidiService::Completion::OnServiceThread;
    const bool presenter = state.range(1) == 1;
    double transfer = 0, wall = 0, cpu = 0;
    long allocations = 0;
    for (auto _ : state) {
        midi::VirtualMidiService service(mode);
        sim::SimDevice device;
        sim::VirtualAttachment attachment(service, device, "MERQ TRV-62");
        NullView view;
        OperationPresenter window(view);
        TimingEvents feedback(presenter ? &window : nullptr);
        UpdaterCore core(service, feedback);
        core.StartReceiver();
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        core.OnExecute(0, 0);
        while (!core.WorkersFinished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto t1 = Clock::now();
        cpu += CpuSeconds() - cpu0;
        if (feedback.failed) state.SkipWithError("the update failed");
        const double seconds = std::chrono::duration<double>(feedback.end - feedback.start).count();
        state.SetIterationTime(seconds);
        transfer += seconds;
        wall += std::chrono::duration<double>(t1 - t0).count();
        allocations += feedback.allocations;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["transfer_s"] = transfer / n;
    state.counters["per_block_us"] = transfer / n / 1024 * 1e6;
    state.counters["update_wall_s"] = wall / n;
    state.counters["cpu_s"] = cpu / n;
    state.counters["worker_allocs_per_block"] = static_cast<double>(allocations) / n / 1024;
    state.SetLabel(std::string(state.range(0) == 0 ? "done before return" : "done on service thread") +
                   (presenter ? ", presenter" : ""));
}

BENCHMARK(BM_FullUpdate)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the worker's reports of one block cost, without the device and the
// service: the block's status and its progress, to the events alone
// (range(0) 0) or through the window's presenter to a view that does nothing
// (1), which formats the status text the engine once formatted itself.
void BM_BlockReport(benchmark::State& state) {
    midi::VirtualMidiService service;
    NullView view;
    OperationPresenter window(view);
    TimingEvents events(state.range(0) == 1 ? &window : nullptr);
    UpdaterCore core(service, events);
    std::atomic<int32_t> busy{0};
    WorkerSession session(core.m_sender, core.m_exchange, core.m_midiIn, events, busy);
    int position = 0;
    for (auto _ : state) {
        session.SetStatus(WorkerSession::Status::Transmitting, position, 262144);
        position = (position + 256) & 0x3FFFF;
        session.Progress(WorkerSession::Phase::Write, position, 262144);
    }
    state.SetLabel(state.range(0) == 1 ? "presenter" : "events");
}

BENCHMARK(BM_BlockReport)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
