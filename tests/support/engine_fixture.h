#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/region_table.h"
#include "engine/updater_core.h"
#include "midi/virtual/virtual_midi_service.h"
#include "res/embedded_images.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"
#include "tests/support/recording_feedback.h"

namespace testing_support {

// The rows of a region table as the device knows them: what it expects to be
// erased and written (a write of size 0 writes its image's size).
inline std::vector<sim::ExchangeRow> DeviceExchange(RegionTable table) {
    std::vector<sim::ExchangeRow> rows;
    for (const ImageRegion& row : table) {
        if (row.kind == RegionErase) {
            rows.push_back({sim::ExchangeRow::Erase, static_cast<uint32_t>(row.address), static_cast<uint32_t>(row.size)});
        } else if (row.kind == RegionWrite) {
            ImageView image;
            uint32_t size = static_cast<uint32_t>(row.size);
            if (size == 0 && FindImage(row.imageId, &image)) size = static_cast<uint32_t>(image.size);
            rows.push_back({sim::ExchangeRow::Write, static_cast<uint32_t>(row.address), size});
        }
    }
    return rows;
}

// Fails the running test for every host frame outside the device's exchange.
inline void ExpectNoViolations(const sim::SimDevice& device) {
    for (const std::string& violation : device.ExchangeViolations()) ADD_FAILURE() << "exchange violation: " << violation;
}

// The engine against the simulated device through real ports on the virtual
// service, with the recording fake as the dialog. The device judges every host
// frame against its exchange: a frame outside it fails the test.
class EngineHarness {
public:
    explicit EngineHarness(sim::SimConfig config = {},
                           midi::VirtualMidiService::Completion mode =
                               midi::VirtualMidiService::Completion::OnServiceThread)
        : service(mode), device(std::move(config)), attachment(service, device, "MERQ TRV-62") {
        core = std::make_unique<UpdaterCore>(service, feedback);
        core->StartReceiver();
    }
    ~EngineHarness() {
        core.reset();  // the ports close: nothing more reaches the device
        ExpectNoViolations(device);
    }

    // Another table for the updater, and the device knows it too.
    void SetRegionTable(RegionTable table) {
        core->SetRegionTable(table);
        device.SetExchange(DeviceExchange(table));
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
