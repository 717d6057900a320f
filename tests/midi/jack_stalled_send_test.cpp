// A send over JACK is done only once the message has left in a process cycle.
// A server that stalls right after the update's end frame was handed over (its
// cycle stands still: SIGSTOP here) must not leave the update reported as
// completed: the end frame never reached the device's port. The send fails
// within its bound, the update ends with a failure row, and the frame is not
// written later either, once the server goes on.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/updater_core.h"
#include "midi/jack/jack_service.h"
#include "midi/midi_out_port.h"
#include "platform/clock.h"
#include "res/resource_ids.h"
#include "sim/device_ports.h"
#include "sim/device_runner.h"
#include "sim/sim_device.h"
#include "tests/support/jack_server.h"
#include "tests/support/recording_feedback.h"

namespace {

testing_support::JackServer* g_server = nullptr;

bool IsEndFrame(const midi::MIDIHDR* header) {
    return header->dwBufferLength == 6 && header->lpData[1] == 0x52 && header->lpData[4] == 0x04;
}

// The JACK service, with the server stopped just before the end frame is
// handed over (before, so that no cycle can take it first).
class StallBeforeTheEndFrame : public midi::JackService {
public:
    std::atomic<bool> stalled{false};

protected:
    midi::MidiResult Send(midi::MidiHandle handle, Link& link, midi::MIDIHDR* header) override {
        if (IsEndFrame(header) && !stalled.exchange(true)) g_server->Pause(true);
        return JackService::Send(handle, link, header);
    }
};

// The simulated device behind ports of its own on the server, in this process.
class Device {
public:
    Device() : m_runner(m_device, "") {
        std::string failure;
        m_ports = sim::DevicePorts::Open(
            "jack", {"MERQ TRV-62"},
            [this](const uint8_t* data, size_t size) { m_runner.Receive({data, data + size}); }, &failure);
        sim::DevicePorts* ports = m_ports.get();
        m_runner.SetSender([ports](const std::vector<uint8_t>& bytes) {
            return ports != nullptr && ports->Send(bytes.data(), bytes.size());
        });
        m_thread = std::thread([this] { m_runner.Run(m_stop); });
    }
    ~Device() {
        m_stop = 1;
        m_thread.join();
        m_ports.reset();
    }
    bool Ready() const { return m_ports != nullptr; }
    size_t Frames(sim::FrameKind kind) const { return m_device.LogOf(kind).size(); }

private:
    sim::SimDevice m_device;
    sim::DeviceRunner m_runner;
    std::unique_ptr<sim::DevicePorts> m_ports;
    volatile sig_atomic_t m_stop = 0;
    std::thread m_thread;
};

int IndexOf(midi::MidiOutPort& port, const std::string& name) {
    for (unsigned i = 0; i < port.GetDeviceCount(); ++i) {
        if (port.GetFullDeviceName(i) == name) return static_cast<int>(i);
    }
    return -1;
}

TEST(JackStalledSend, AnEndFrameThatNeverLeftIsNoCompletedUpdate) {
    Device device;
    ASSERT_TRUE(device.Ready());
    testing_support::RecordingFeedback feedback;
    {
        StallBeforeTheEndFrame service;
        UpdaterCore core(service, feedback);
        core.StartReceiver();
        const int out = IndexOf(core.m_midiOut, "MERQ TRV-62:MIDI In");
        int in = -1;
        for (unsigned i = 0; i < core.m_midiIn.GetDeviceCount(); ++i) {
            if (core.m_midiIn.GetFullDeviceName(i) == "MERQ TRV-62:MIDI Out") in = static_cast<int>(i);
        }
        ASSERT_GE(out, 0);
        ASSERT_GE(in, 0);
        const auto started = std::chrono::steady_clock::now();
        core.OnExecute(out, in);
        while (!core.WorkersFinished() && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
            platform::SleepRealMs(5);
        }
        ASSERT_TRUE(core.WorkersFinished()) << "the update did not end";
        ASSERT_TRUE(service.stalled.load()) << "the end frame was never sent";
        EXPECT_EQ(device.Frames(sim::FrameKind::Write), 1024u);

        const auto outcome = feedback.LastOutcome();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->stringId, IDS_TRANSFER_ERROR) << "an update whose end frame never left";
        const auto boxes = feedback.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Transfer error occurred.");

        g_server->Pause(false);
        core.OnDestroy();
    }
    // The server goes on: the frame given up is not written late.
    platform::SleepRealMs(300);
    EXPECT_EQ(device.Frames(sim::FrameKind::End), 0u) << "the end frame reached the device after its send failed";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testing_support::JackServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "no JACK server could be started\n");
        return 1;
    }
    g_server = &server;
    return RUN_ALL_TESTS();
}
