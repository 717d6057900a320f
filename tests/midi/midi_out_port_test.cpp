/*
 * Drives MidiOutPort against a virtual MIDI service: a test opens a port by its index, sends a
 * long message through a MIDIHDR and reads back what the capture ports received. The fixture's
 * tests run once for each completion mode, while the stall and open-once tests build a service of
 * their own. Output ports are added before Open, which finds them by index. Captured messages are
 * read after WaitIdle, since delivery may still be under way on the service's thread when a send
 * returns.
 */
#include "tests/support/time_scale.h"
#include "midi/midi_out_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "midi/virtual/virtual_midi_service.h"
#include "platform/clock.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_port.h"

using midi::MidiOutPort;
using midi::VirtualMidiService;
using testing_support::Bytes;
using testing_support::CapturePort;
using Op = VirtualMidiService::Op;

namespace {

// Members are built in the order they stand, so the synth gets index 0 and the device index 1, the
// numbers the tests pass to Open. The port comes last and so is destroyed first, while the service
// it refers to still exists.
class MidiOutPortTest : public ::testing::TestWithParam<VirtualMidiService::Completion> {
protected:
    VirtualMidiService service{GetParam()};
    CapturePort synth{service, "Software Synth"};
    CapturePort device{service, "MERQ TRV-62"};
    MidiOutPort port{service};

    // The bytes are a copy that lives until Send returns, so a caller who passes a header may look
    // at its flags afterwards but must not follow lpData. Without a header a local one serves for
    // the call.
    int Send(Bytes bytes, midi::MIDIHDR* header = nullptr) {
        midi::MIDIHDR local;
        midi::MIDIHDR* h = header != nullptr ? header : &local;
        h->lpData = bytes.data();
        h->dwBufferLength = static_cast<uint32_t>(bytes.size());
        return port.SendLongMessage(h);
    }
};

TEST_P(MidiOutPortTest, SendReturnsOnceTheServiceIsDone) {
    ASSERT_EQ(port.Open(1), 1);
    midi::MIDIHDR header;
    ASSERT_EQ(Send({0xF0, 0x01, 0x02, 0xF7}, &header), 1);
    // Read before WaitIdle on purpose: the flag must be set by the time the send returns, not some
    // time later.
    EXPECT_NE(header.dwFlags.load() & midi::MHDR_DONE, 0u);
    EXPECT_EQ(header.dwFlags.load() & midi::MHDR_PREPARED, 0u) << "unprepared before returning";
    ASSERT_TRUE(service.WaitIdle(2000));
    EXPECT_EQ(device.Messages(), (std::vector<Bytes>{{0xF0, 0x01, 0x02, 0xF7}}));
    EXPECT_TRUE(synth.Messages().empty());
}

TEST_P(MidiOutPortTest, ClosedPortMakesNoServiceCall) {
    EXPECT_EQ(Send({0xF0, 0xF7}), 0);
    port.Close();  // closed: no effect
    EXPECT_EQ(service.CallCount(Op::OutClose), 0u);
    // No prepare and no long message counted means that the port itself refused the send, before
    // it reached the service.
    EXPECT_EQ(service.CallCount(Op::OutPrepareHeader), 0u);
    EXPECT_EQ(service.CallCount(Op::OutLongMsg), 0u);
}

TEST_P(MidiOutPortTest, OpenKeepsTheSameIndexAndSwitchesOtherwise) {
    ASSERT_EQ(port.Open(1), 1);
    const midi::MidiHandle first = port.Handle();
    EXPECT_EQ(port.Open(1), 1);
    EXPECT_EQ(port.Handle(), first);
    EXPECT_EQ(service.CallCount(Op::OutOpen), 1u);
    ASSERT_EQ(port.Open(0), 1);
    EXPECT_EQ(service.CallCount(Op::OutClose), 1u) << "first device released before the second opens";
    EXPECT_EQ(port.DeviceIndex(), 0);
    // The message must reach the synth at index 0, which shows that the switch changed the real
    // target and not just the reported index.
    ASSERT_EQ(Send({0xF0, 0x05, 0xF7}), 1);
    ASSERT_TRUE(service.WaitIdle(2000));
    EXPECT_EQ(synth.Messages().size(), 1u);
}

TEST_P(MidiOutPortTest, FailuresReturnZero) {
    EXPECT_EQ(port.Open(7), 0);
    EXPECT_EQ(port.Handle(), 0u);
    EXPECT_EQ(Send({0xF0, 0xF7}), 0);
    service.FailOperation(Op::OutOpen, 1);
    EXPECT_EQ(port.Open(1), 0);

    // The injected failure covers one call, so the same Open succeeds now.
    ASSERT_EQ(port.Open(1), 1);
    // Two different steps of a send fail in turn, first the prepare and then the send proper. The
    // third send goes through without another Open.
    service.FailOperation(Op::OutPrepareHeader, 1);
    EXPECT_EQ(Send({0xF0, 0xF7}), 0);
    service.FailOperation(Op::OutLongMsg, 1);
    EXPECT_EQ(Send({0xF0, 0xF7}), 0);
    EXPECT_EQ(Send({0xF0, 0x03, 0xF7}), 1) << "the port stays open after a failed send";
}

TEST_P(MidiOutPortTest, SendToAVanishedDeviceFails) {
    ASSERT_EQ(port.Open(1), 1);
    // Remove the device's port (ids: synth 1, device 2).
    service.RemovePort(2);
    // The port is still open from its own point of view; the failure has to come back through the
    // send.
    EXPECT_EQ(Send({0xF0, 0xF7}), 0);
}

TEST_P(MidiOutPortTest, NamesAreCutTo39Characters) {
    // Two ports exist already, so this one gets index 2. Its 45 characters are cut to 39, and the
    // terminating zero makes 40.
    service.AddOutputPort(std::string(45, 'Z'), nullptr);
    char name[midi::kPortNameBufferSize];
    port.GetDeviceName(2, name);
    EXPECT_EQ(std::string(name), std::string(39, 'Z'));
    port.GetDeviceName(9, name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(port.GetDeviceCount(), 3u);
}

// Runs each fixture test in both modes, because the port must give the same results whether a send
// is completed on the service's thread or before the service's call returns.
INSTANTIATE_TEST_SUITE_P(BothCompletions, MidiOutPortTest,
                         ::testing::Values(VirtualMidiService::Completion::OnServiceThread,
                                           VirtualMidiService::Completion::BeforeReturn));

// A service that never finishes a send cannot hang the sender: after the bound
// the send fails and the port is closed.
TEST(MidiOutPortStall, SendThatNeverCompletesFailsAfterTheBound) {
    // The scaled clock shortens the port's wait, so that the test need not sit out the full bound
    // in real time.
    platform::ScopedClockScale fast(testclock::Fast(0.01));
    VirtualMidiService service;
    CapturePort device{service, "MERQ TRV-62"};
    MidiOutPort port{service};
    ASSERT_EQ(port.Open(0), 1);
    service.SetOutputStalled(true);
    Bytes frame{0xF0, 0x01, 0xF7};
    midi::MIDIHDR header;
    header.lpData = frame.data();
    header.dwBufferLength = 3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.SendLongMessage(&header), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower limit shows that the port did wait before giving up; the wide upper one leaves
    // room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(45));
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    EXPECT_EQ(port.Handle(), 0u);
    // The stall is lifted before the check, since an empty list proves something only once the
    // service is free to deliver again.
    service.SetOutputStalled(false);
    ASSERT_TRUE(service.WaitIdle(2000));
    EXPECT_TRUE(device.Messages().empty()) << "the stalled send was dropped at close";
}

// The service's thread held up briefly in real time, as on a loaded machine,
// but far beyond the bound in program time: with the protocol clock scaled down
// for tests, the send must still wait for it rather than close the port (the
// engine then sees "Can't open MIDI Out device." or answers that never come).
TEST(MidiOutPortStall, AServiceThreadHeldUpBrieflyFinishesTheSend) {
    platform::ScopedClockScale fast(testclock::Fast(0.01));
    VirtualMidiService service;
    CapturePort device{service, "MERQ TRV-62"};
    MidiOutPort port{service};
    ASSERT_EQ(port.Open(0), 1);
    service.SetOutputStalled(true);
    // Worked out after the clock is scaled, so this is the shortened bound in real time. The
    // release comes 150 ms after it, when a port that counted only scaled time would already have
    // given up.
    const auto bound = platform::Clock::Real(midi::kSendDoneTimeoutMs);
    std::thread release([&service, bound] {
        std::this_thread::sleep_for(bound + std::chrono::milliseconds(150));
        service.SetOutputStalled(false);
    });
    Bytes frame{0xF0, 0x01, 0xF7};
    midi::MIDIHDR header;
    header.lpData = frame.data();
    header.dwBufferLength = 3;
    const int sent = port.SendLongMessage(&header);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    release.join();
    EXPECT_EQ(sent, 1);
    EXPECT_NE(port.Handle(), 0u) << "the port was closed";
    ASSERT_TRUE(service.WaitIdle(2000));
    EXPECT_EQ(device.Messages(), std::vector<Bytes>{frame});
}

// The port layer's second open of a port fails as the service's does, with
// nothing opened.
TEST(MidiOutPortOnce, TheVirtualServiceOpensAPortOnce) {
    midi::VirtualMidiService service;
    service.AddOutputPort("MERQ TRV-62", [](const uint8_t*, size_t) {});
    midi::MidiOutPort first(service), second(service);
    EXPECT_EQ(first.Open(0), 1);
    midi::MidiHandle handle = 0;
    // Asked directly, the service names the reason; the port layer turns the same refusal into a
    // plain 0.
    EXPECT_EQ(service.OutOpen(&handle, 0), midi::MMSYSERR_ALLOCATED);
    EXPECT_EQ(second.Open(0), 0);
    first.Close();
    EXPECT_EQ(second.Open(0), 1);
}

}  // namespace
