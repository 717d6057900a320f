// A send over JACK is done only once the message has left in a process cycle.
// A server that stalls right after the update's end frame was handed over (its
// cycle stands still: SIGSTOP here) must not leave the update reported as
// completed: the end frame never reached the device's port. The send fails
// within its bound, the update ends with a failure row, and the frame is not
// written later either, once the server goes on.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "app/operation_presenter.h"
#include "engine/updater_core.h"
#include "midi/jack/jack_service.h"
#include "midi/midi_out_port.h"
#include "platform/clock.h"
#include "res/resource_ids.h"
#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/jack_test_main.h"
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

// A folder of this run's own (tests of other runs may share the temporary
// folder), removed with what it holds.
class Scratch {
public:
    Scratch() {
        std::string pattern = testing::TempDir() + "trv-stalled-send-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The simulated device behind ports of its own on the server, in a process of
// its own: it writes its MAIN area to a file of the scratch folder when an end
// frame reaches it. The folder goes once the device has been stopped.
class Device {
public:
    Device() : m_dump(m_scratch.Path() + "/main.bin") {
        m_ok = !m_scratch.Path().empty() &&
               m_process.Start({TRV_SIM_DEVICE_PATH, "--api", "jack", "--dump", m_dump});
    }
    ~Device() { m_process.Stop(5000); }
    bool Ready() const { return m_ok; }
    bool GotEndFrame() const { return access(m_dump.c_str(), F_OK) == 0; }

private:
    Scratch m_scratch;
    std::string m_dump;
    testing_support::ChildProcess m_process;
    bool m_ok = false;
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
        for (int waited = 0; waited < 10000 && IndexOf(core.m_midiOut, "MERQ TRV-62:MIDI In") < 0; waited += 20) {
            platform::SleepRealMs(20);  // until the device's ports are there
        }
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
        ASSERT_TRUE(service.stalled.load()) << "the end frame was never sent (every block was answered before it)";

        const auto outcome = feedback.LastOutcome();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(OperationPresenter::MessageId(outcome->failure), IDS_TRANSFER_ERROR)
            << "an update whose end frame never left";
        const auto boxes = feedback.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Transfer error occurred.");

        g_server->Pause(false);
        core.OnDestroy();
    }
    // The server goes on: the frame given up is not written late.
    platform::SleepRealMs(300);
    EXPECT_FALSE(device.GotEndFrame()) << "the end frame reached the device after its send failed";
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv, 64, &g_server); }
