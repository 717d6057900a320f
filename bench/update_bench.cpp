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

#include "engine/updater_core.h"
#include "midi/virtual/virtual_midi_service.h"
#include "res/resource_ids.h"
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

// The dialog as the benchmark sees it: times the write, counts the worker's allocations.
class TimingFeedback : public DialogFeedback {
public:
    void SetControlText(int, const char*) override {}
    void EnableControl(int, bool) override {}
    void SetProgressRange(int, int high) override {
        if (high == 262144) {
            start = Clock::now();
            g_allocations = 0;
            g_countedThread = std::this_thread::get_id();
        }
    }
    void SetProgressPos(int position) override {
        if (position == 262144) {
            end = Clock::now();
            g_countedThread = std::thread::id{};
            allocations = g_allocations.load();
        }
    }
    void MessageBox(const char*, const char*, BoxIcon) override { failed = true; }
    void RunAsOneStep(const std::function<void()>& steps) override { steps(); }
    void DeviceIdentified(int, int) override {}
    void VersionsRead(const AreaVersion (&)[3]) override {}
    void OperationEnded(const Outcome&) override {}

    Clock::time_point start, end;
    long allocations = 0;
    bool failed = false;
};

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_FullUpdate(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? midi::VirtualMidiService::Completion::BeforeReturn
                                          : midi::VirtualMidiService::Completion::OnServiceThread;
    double transfer = 0, wall = 0, cpu = 0;
    long allocations = 0;
    for (auto _ : state) {
        midi::VirtualMidiService service(mode);
        sim::SimDevice device;
        sim::VirtualAttachment attachment(service, device, "MERQ TRV-62");
        TimingFeedback feedback;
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
    state.SetLabel(state.range(0) == 0 ? "done before return" : "done on service thread");
}

BENCHMARK(BM_FullUpdate)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
