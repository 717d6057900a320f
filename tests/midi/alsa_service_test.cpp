// The ALSA service's own logic, where there is no sequencer: on a stand-in
// client (tests/support/fake_sequencer.h) that hands the service's reader the
// events a test queues.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "midi/alsa/alsa_service.h"
#include "midi/midi_in_port.h"
#include "platform/clock.h"
#include "tests/support/fake_sequencer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::FakeSequencer;

// The device's client number on the stand-in sequencer.
int OwnClient() { return 1000 + static_cast<int>(getpid() % 100000); }

Bytes Received(midi::MidiInPort& in) {
    const midi::ReceivedMessage* message = nullptr;
    for (int i = 0; i < 50 && message == nullptr; ++i) message = in.WaitForMessage();  // 5 s at most
    if (message == nullptr) return {};
    Bytes bytes(message->m_pData, message->m_pData + message->m_length);
    in.PopMessage();
    return bytes;
}

// The service on a stand-in sequencer with one device's output, and an input
// port open on it.
class AlsaServiceInput : public ::testing::Test {
protected:
    void SetUp() override {
        state->sending = {device};
        ASSERT_EQ(in.GetDeviceCount(), 1u);
        ASSERT_EQ(in.Start(0), 1);
    }

    std::shared_ptr<FakeSequencer::State> state = std::make_shared<FakeSequencer::State>();
    const midi::SeqPort device = FakeSequencer::Port(OwnClient(), "Device", "out");
    midi::AlsaService service{std::make_unique<FakeSequencer>(state)};
    midi::MidiInPort in{service};
};

// On -ENOSPC the kernel has dropped all the client's queue held: a SysEx whose
// start was read before lost its middle, and the part after the loss belongs
// to it. Glued onto the start it would make a message the device never sent.
TEST_F(AlsaServiceInput, AMessageUnderWayWhenTheQueueRanOverIsDropped) {
    state->Queue(device.address, {0xF0, 0x01, 0x02});
    state->QueueLost();
    state->Queue(device.address, {0x03, 0x04, 0xF7});
    state->Queue(device.address, {0xF0, 0x05, 0xF7});
    EXPECT_EQ(Received(in), (Bytes{0xF0, 0x05, 0xF7})) << "the parts around the loss were joined";
    EXPECT_TRUE(in.QueueEmpty());
    in.Close();
}

// A read that fails for good (not "nothing more now", not a queue run over)
// ends the reader: what it failed with is kept for the port's user, who can
// tell a dead input from a silent device by it, and no input opens from then
// on (it could never receive), where before the failure went unsaid and the
// next operation waited out its time-outs.
TEST_F(AlsaServiceInput, AReadThatFailsForGoodIsReportedAndNoInputOpensAfterIt) {
    EXPECT_EQ(in.InputFailure(), 0);

    state->Queue(device.address, {0xF0, 0x01, 0xF7});
    state->QueueFailure(-EBADFD);
    state->Queue(device.address, {0xF0, 0x02, 0xF7});  // never read
    EXPECT_EQ(Received(in), (Bytes{0xF0, 0x01, 0xF7})) << "what came before the failure";
    const auto until = platform::Clock::RealDeadline(5000);
    while (in.InputFailure() == 0 && platform::Clock::Now() < until) platform::SleepRealMs(1);
    EXPECT_EQ(in.InputFailure(), -EBADFD);
    in.Close();

    EXPECT_EQ(in.Start(0), 0) << "an input opened on a reader that has ended";
    EXPECT_EQ(in.LastOpenResult(), midi::MMSYSERR_ERROR);
    EXPECT_EQ(in.InputFailure(), -EBADFD);
}

}  // namespace
