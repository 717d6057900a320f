#include "midi/midi_in_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "midi/virtual/virtual_midi_service.h"
#include "tests/support/bytes.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using midi::MidiInPort;
using midi::VirtualMidiService;
using testing_support::Bytes;
using Op = VirtualMidiService::Op;
using Clock = std::chrono::steady_clock;

namespace {

Bytes SysEx(size_t length, uint8_t fill = 0x11) {
    Bytes b(length, fill);
    b.front() = 0xF0;
    b.back() = 0xF7;
    return b;
}

// The next message; each wait is the port's own 100 ms, repeated for up to 5 s
// of real time, since delivery goes through the service's thread.
Bytes Take(MidiInPort& port) {
    const midi::ReceivedMessage* m = nullptr;
    for (int wait = 0; wait < 50 && m == nullptr; ++wait) m = port.WaitForMessage();
    if (m == nullptr) return {};
    Bytes bytes(m->m_pData, m->m_pData + m->m_length);
    port.PopMessage();
    return bytes;
}

class MidiInPortTest : public ::testing::Test {
protected:
    VirtualMidiService service;
    int other = service.AddInputPort("Other In");
    int device = service.AddInputPort("MERQ TRV-62");
    MidiInPort port{service};

    void StartOn(int index) {
        ASSERT_EQ(port.Start(index), 1);
    }
};

TEST_F(MidiInPortTest, QueuesWholeSysExMessages) {
    StartOn(1);
    service.SendToHost(device, SysEx(15));
    const Bytes got = Take(port);
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got.front(), 0xF0);
    EXPECT_EQ(got.back(), 0xF7);
}

TEST_F(MidiInPortTest, MessageLongerThanTheBufferArrivesInPieces) {
    StartOn(1);
    service.SendToHost(device, SysEx(8192));
    EXPECT_EQ(Take(port).size(), 8192u);
    service.SendToHost(device, SysEx(8193));
    EXPECT_EQ(Take(port).size(), 8192u);
    EXPECT_EQ(Take(port), Bytes{0xF7});
    // The buffer went back to the service after each piece: input still flows.
    service.SendToHost(device, SysEx(20000));
    EXPECT_EQ(Take(port).size(), 8192u);
    EXPECT_EQ(Take(port).size(), 8192u);
    EXPECT_EQ(Take(port).size(), 20000u - 16384u);
}

TEST_F(MidiInPortTest, BackToBackMessagesComeInOrderWithoutPause) {
    StartOn(1);
    service.SendToHost(device, SysEx(10, 0x01));
    service.SendToHost(device, SysEx(11, 0x02));
    ASSERT_TRUE(service.WaitIdle(2000));
    const auto start = Clock::now();
    EXPECT_EQ(Take(port), SysEx(10, 0x01));
    EXPECT_EQ(Take(port), SysEx(11, 0x02));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(MidiInPortTest, EmptyQueueWaitsAbout100MsAndPopIsHarmless) {
    StartOn(1);
    port.PopMessage();
    const auto start = Clock::now();
    EXPECT_EQ(port.WaitForMessage(), nullptr);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(MidiInPortTest, ShortMessagesMakeNoNodeAndNoWakeUp) {
    StartOn(1);
    service.SendToHost(device, {0x90, 0x40, 0x7F});
    service.SendToHost(device, {0xB0, 0x07, 0x64});
    service.SendToHost(device, {0xF8});
    ASSERT_TRUE(service.WaitIdle(2000));
    EXPECT_TRUE(port.QueueEmpty());
    const auto start = Clock::now();
    EXPECT_EQ(port.WaitForMessage(), nullptr);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95)) << "the arrival event was set";
}

TEST_F(MidiInPortTest, StartTwiceKeepsTheFirstDevice) {
    StartOn(1);
    const midi::MidiHandle first = port.Handle();
    EXPECT_EQ(port.Start(0), 1);
    EXPECT_EQ(port.Handle(), first);
    EXPECT_EQ(service.CallCount(Op::InOpen), 1u);
    service.SendToHost(device, SysEx(9));
    EXPECT_EQ(Take(port).size(), 9u);
}

TEST_F(MidiInPortTest, CloseStopsCallbacksFreesBlocksAndKeepsTheQueue) {
    port.Close();  // never started: nothing happens
    EXPECT_EQ(service.CallCount(Op::InStop), 0u);
    StartOn(1);
    service.SendToHost(device, SysEx(12));
    ASSERT_TRUE(service.WaitIdle(2000));
    port.Close();
    EXPECT_EQ(port.Buffer(), nullptr);
    EXPECT_EQ(port.Handle(), 0u);
    EXPECT_FALSE(port.IsStarted());
    port.Close();  // a second close has no further effect
    EXPECT_EQ(service.CallCount(Op::InClose), 1u);

    service.SendToHost(device, SysEx(13));  // nobody listens any more
    ASSERT_TRUE(service.WaitIdle(2000));
    EXPECT_EQ(Take(port).size(), 12u) << "queued before Close, still returned";
    EXPECT_EQ(port.WaitForMessage(), nullptr);
}

TEST_F(MidiInPortTest, FailedStartLeavesThePortClosedAndUsable) {
    for (Op op : {Op::InOpen, Op::InReset, Op::InPrepareHeader, Op::InAddBuffer, Op::InStart}) {
        SCOPED_TRACE(static_cast<int>(op));
        service.FailOperation(op, 1);
        EXPECT_EQ(port.Start(1), 0);
        EXPECT_FALSE(port.IsStarted());
        EXPECT_EQ(port.Buffer(), nullptr) << "blocks given back";
        port.Close();
        EXPECT_EQ(port.Start(1), 1);
        service.SendToHost(device, SysEx(7));
        EXPECT_EQ(Take(port).size(), 7u);
        port.Close();
    }
    EXPECT_EQ(port.Start(5), 0);  // no such port
    EXPECT_EQ(port.Start(-1), 0);
}

TEST_F(MidiInPortTest, FailedCloseNeverFreesWhatTheServiceHolds) {
    StartOn(1);
#if defined(__SANITIZE_ADDRESS__)
    // Left to the service on purpose; not a leak of the port's making.
    __lsan_ignore_object(port.Buffer()->lpData);
    __lsan_ignore_object(port.Buffer());
#endif
    service.FailOperation(Op::InStop, 1);
    port.Close();
    EXPECT_FALSE(port.IsStarted());
    EXPECT_EQ(port.Buffer(), nullptr);
    EXPECT_EQ(service.CallCount(Op::InReset), 1u) << "later steps skipped after a failure";
}

TEST_F(MidiInPortTest, DeviceNamesAreCutTo39Characters) {
    service.AddInputPort(std::string(50, 'N'));
    char name[midi::kPortNameBufferSize];
    std::memset(name, 'x', sizeof name);
    port.GetDeviceName(2, name);
    EXPECT_EQ(std::string(name), std::string(39, 'N'));
    port.GetDeviceName(1, name);
    EXPECT_STREQ(name, "MERQ TRV-62");
    port.GetDeviceName(3, name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(port.GetDeviceCount(), 3u);
}

// Input keeps flowing while the port is started and closed over and over: no
// callback may touch a freed buffer (the sanitizers watch this).
TEST_F(MidiInPortTest, TeardownWhileInputFlows) {
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) {
            service.SendToHost(device, SysEx(300));
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(port.Start(1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        port.Close();
    }
    stop = true;
    feeder.join();
    while (!port.QueueEmpty()) port.PopMessage();
}

// A device that floods the host cannot grow its memory without bound: beyond
// the queue's limits messages are dropped and counted (by the port, or by the
// service beneath it when its thread is behind); arrival numbers go on.
TEST_F(MidiInPortTest, AFloodingDeviceIsBoundedAndCounted) {
    StartOn(1);
    struct Case {
        size_t length;
        uint64_t kept;
    };
    // Small messages meet the count limit, large ones the byte limit.
    const Case cases[] = {{7, midi::kMaxQueuedMessages}, {8000, midi::kMaxQueuedBytes / 8000}};
    uint64_t arrivedBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto dropped = [&] { return port.DroppedCount() + service.DroppedInputCount(); };
        const uint64_t droppedBefore = dropped();
        const uint64_t sent = c.kept + 100;
        for (uint64_t i = 0; i < sent; ++i) service.SendToHost(device, SysEx(c.length));
        ASSERT_TRUE(service.WaitIdle(20000));
        EXPECT_EQ(dropped() - droppedBefore, sent - c.kept);
        EXPECT_EQ(port.ArrivalCount() - arrivedBefore, c.kept);
        uint64_t taken = 0, lastSequence = arrivedBefore;
        while (const midi::ReceivedMessage* m = port.WaitForMessage()) {
            EXPECT_EQ(m->m_sequence, lastSequence + 1);
            lastSequence = m->m_sequence;
            port.PopMessage();
            ++taken;
        }
        EXPECT_EQ(taken, c.kept);
        arrivedBefore = port.ArrivalCount();
    }
    // With the queue drained, messages are kept again.
    service.SendToHost(device, SysEx(7));
    EXPECT_EQ(Take(port), SysEx(7));
}

}  // namespace
