#include "midi/port_claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "midi/midi_out_port.h"
#include "midi/virtual/virtual_midi_service.h"

namespace {

// A port is claimed machine-wide: another process's claim fails while the holder
// lives, and succeeds as soon as it is gone, however it went.
TEST(PortClaim, OneHolderAtATimeUntilItsProcessEnds) {
    const std::string port = "MERQ TRV-62:MIDI In " + std::to_string(getpid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        midi::PortClaim held;
        const char ok = held.Take("out", port) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    midi::PortClaim mine;
    EXPECT_FALSE(mine.Take("out", port)) << "held by the other process";
    EXPECT_TRUE(mine.Take("in", port)) << "the other direction is another port";
    mine.Release();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.Take("out", port)) << "a killed holder leaves nothing behind";
    midi::PortClaim second;
    EXPECT_FALSE(second.Take("out", port));
    mine.Release();
    EXPECT_TRUE(second.Take("out", port));
    // Names too long for a socket address are claimed by their hash.
    const std::string longName(300, 'x');
    midi::PortClaim a, b;
    EXPECT_TRUE(a.Take("out", longName));
    EXPECT_FALSE(b.Take("out", longName));
    close(ready[0]);
    close(ready[1]);
}

// In one process too: the port layer's second open of a port fails as the
// service's does, with nothing opened.
TEST(PortClaim, TheVirtualServiceOpensAPortOnce) {
    midi::VirtualMidiService service;
    service.AddOutputPort("MERQ TRV-62", [](const uint8_t*, size_t) {});
    midi::MidiOutPort first(service), second(service);
    EXPECT_EQ(first.Open(0), 1);
    midi::MidiHandle handle = 0;
    EXPECT_EQ(service.OutOpen(&handle, 0), midi::MMSYSERR_ALLOCATED);
    EXPECT_EQ(second.Open(0), 0);
    first.Close();
    EXPECT_EQ(second.Open(0), 1);
}

}  // namespace
