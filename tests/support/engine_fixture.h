#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/updater_core.h"
#include "midi/virtual/virtual_midi_service.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"
#include "tests/support/recording_feedback.h"

namespace testing_support {

// The engine against the simulated device through real ports on the virtual
// service, with the recording fake as the dialog.
class EngineHarness {
public:
    explicit EngineHarness(sim::SimConfig config = {},
                           midi::VirtualMidiService::Completion mode =
                               midi::VirtualMidiService::Completion::OnServiceThread)
        : service(mode), device(std::move(config)), attachment(service, device, "MERQ TRV-62") {
        core = std::make_unique<UpdaterCore>(service, feedback);
        core->StartReceiver();
    }

    // Runs one operation to its end; false if the worker did not end in time.
    bool RunUpdate() {
        core->OnExecute(0, 0);
        return WaitForWorkers();
    }
    bool RunVersionCheck() {
        core->OnVersionCheck(0, 0);
        return WaitForWorkers();
    }
    bool WaitForWorkers(std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!core->WorkersFinished()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Waits until the device has received `count` frames of a kind.
    bool WaitForFrames(sim::FrameKind kind, size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (device.LogOf(kind).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Waits until the device has received a frame of a kind at `address` (-1: any).
    bool WaitForFrameAt(sim::FrameKind kind, int64_t address, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const sim::LoggedFrame& frame : device.LogOf(kind)) {
                if (address < 0 || frame.address == address) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    size_t Count(sim::FrameKind kind) const { return device.LogOf(kind).size(); }

    midi::VirtualMidiService service;
    sim::SimDevice device;
    sim::VirtualAttachment attachment;
    RecordingFeedback feedback;
    std::unique_ptr<UpdaterCore> core;
};

}  // namespace testing_support
