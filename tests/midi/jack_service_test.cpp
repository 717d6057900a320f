// The JACK service's own logic on a stand-in client (tests/support/
// fake_jack_client.h), where there is no server: what it does on JACK's
// process thread, which must not allocate (a real-time thread: an allocation
// can wait on a lock of the allocator held by any thread of the process).
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "midi/jack/jack_service.h"
#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"
#include "platform/clock.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/fake_jack_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::FakeJackClient;

// The device's client on the stand-in server.
std::string OwnJackClient() { return "Device " + std::to_string(getpid()); }

TEST(JackServiceProcessThread, InputAndSendsGoThroughWithoutAllocating) {
    auto jack = std::make_shared<FakeJackClient::State>();
    jack->sending = {OwnJackClient() + ":out"};
    jack->receiving = {OwnJackClient() + ":in"};
    midi::JackService service(testing_support::OpensStandIns(jack), midi::JackService::Bounds{});
    midi::MidiInPort in(service);
    midi::MidiOutPort out(service);
    ASSERT_EQ(in.GetDeviceCount(), 1u);
    ASSERT_EQ(out.GetDeviceCount(), 1u);
    ASSERT_EQ(in.Start(0), 1);
    ASSERT_EQ(out.Open(0), 1);

    const uint64_t before = testing_support::AllocationsCounted();
    const Bytes answer = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x01, 0xF7};
    {
        std::lock_guard<std::mutex> lock(jack->mutex);
        jack->flood = answer;  // every cycle
    }
    uint8_t frame[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    for (int i = 0; i < 20; ++i) {
        midi::MIDIHDR header;
        header.lpData = frame;
        header.dwBufferLength = sizeof frame;
        ASSERT_EQ(out.SendLongMessage(&header), 1) << "send " << i;  // written in a cycle
    }
    const auto until = platform::Clock::RealDeadline(5000);
    while (in.ArrivalCount() < 50 && platform::Clock::Now() < until) platform::SleepRealMs(1);
    ASSERT_GE(in.ArrivalCount(), 50u);
    {
        std::lock_guard<std::mutex> lock(jack->mutex);
        jack->flood.clear();
    }
    EXPECT_EQ(testing_support::AllocationsCounted(), before) << "allocations on the process thread";

    const midi::ReceivedMessage* message = in.WaitForMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Bytes(message->m_pData, message->m_pData + message->m_length), answer);
    in.Close();
    out.Close();
}

}  // namespace
