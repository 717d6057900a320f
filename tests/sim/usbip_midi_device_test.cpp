// The USB MIDI device that sim/trv-usbip-devices serves, against a host played
// by the test on the other end of its connection, as the kernel's virtual host
// controller talks: the USB/IP messages byte by byte (written here from the
// protocol's description, not with the device's own code), enumeration,
// MIDI both ways through the simulated device, unlinks and unplugging.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/device_runner.h"
#include "sim/sim_device.h"
#include "sim/usb_midi_descriptors.h"
#include "sim/usb_midi_packets.h"
#include "sim/usbip_midi_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kStall = -EPIPE;

void PutWord(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t Word(const Bytes& in, size_t at) {
    return static_cast<uint32_t>(in[at]) << 24 | static_cast<uint32_t>(in[at + 1]) << 16 |
           static_cast<uint32_t>(in[at + 2]) << 8 | in[at + 3];
}

struct Reply {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    int32_t status = 0;
    int32_t actualLength = 0;
    Bytes data;
};

// The host's end: what the kernel's vhci_hcd writes and reads.
class Host {
public:
    explicit Host(int fd) : m_fd(fd) {}
    ~Host() {
        if (m_fd >= 0) close(m_fd);
    }
    void Close() {
        close(m_fd);
        m_fd = -1;
    }

    // CMD_SUBMIT: endpoint number, IN or OUT, the URB's length, its setup packet, OUT data.
    uint32_t Submit(uint32_t endpoint, bool in, int32_t length, const Bytes& setup = Bytes(8, 0),
                    const Bytes& data = {}) {
        const uint32_t seqnum = m_next++;
        Bytes m;
        for (uint32_t v : {1u, seqnum, 0x10002u, in ? 1u : 0u, endpoint, 0u, static_cast<uint32_t>(length), 0u, 0u, 0u})
            PutWord(m, v);
        m.insert(m.end(), setup.begin(), setup.end());
        m.insert(m.end(), data.begin(), data.end());
        EXPECT_EQ(write(m_fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
        return seqnum;
    }
    uint32_t Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        const Bytes setup = {type,
                             request,
                             static_cast<uint8_t>(value),
                             static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(index),
                             static_cast<uint8_t>(index >> 8),
                             static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8)};
        return Submit(0, (type & 0x80) != 0, length, setup);
    }
    uint32_t Unlink(uint32_t target) {
        const uint32_t seqnum = m_next++;
        Bytes m;
        for (uint32_t v : {2u, seqnum, 0x10002u, 0u, 0u, target}) PutWord(m, v);
        m.resize(48, 0);
        EXPECT_EQ(write(m_fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
        return seqnum;
    }

    // The next reply within `ms`; false if none came (or the device closed the connection).
    bool Read(Reply* reply, int ms = 5000) {
        Bytes header;
        if (!ReadBytes(48, &header, ms)) return false;
        reply->command = Word(header, 0);
        reply->seqnum = Word(header, 4);
        reply->status = static_cast<int32_t>(Word(header, 20));
        reply->actualLength = static_cast<int32_t>(Word(header, 24));
        EXPECT_EQ(Word(header, 8), 0u) << "a reply's devid is 0";
        EXPECT_EQ(Word(header, 32), 0u) << "no ISO packets";
        reply->data.clear();
        return !IsInReply(*reply) || ReadBytes(static_cast<size_t>(reply->actualLength), &reply->data, ms);
    }
    // The device has closed the connection (the host reads its end).
    bool Closed(int ms) {
        Bytes none;
        return !ReadBytes(1, &none, ms) && m_eof;
    }
    void RememberIn(uint32_t seqnum) { m_in.push_back(seqnum); }
    void WriteRaw(const Bytes& m) { EXPECT_EQ(write(m_fd, m.data(), m.size()), static_cast<ssize_t>(m.size())); }

private:
    bool IsInReply(const Reply& r) const {
        return r.command == 3 && std::find(m_in.begin(), m_in.end(), r.seqnum) != m_in.end();
    }
    bool ReadBytes(size_t count, Bytes* into, int ms) {
        const auto until = platform::Clock::RealDeadline(ms);
        while (into->size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::Clock::Now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            uint8_t buffer[4096];
            const ssize_t n = read(m_fd, buffer, std::min(sizeof buffer, count - into->size()));
            if (n <= 0) {
                m_eof = n == 0;
                return false;
            }
            into->insert(into->end(), buffer, buffer + n);
        }
        return true;
    }

    int m_fd;
    uint32_t m_next = 1;
    std::vector<uint32_t> m_in;  // the IN submits, whose replies carry data
    bool m_eof = false;
};

// A device on one end of a socket pair, the host on the other, the simulated
// device running behind it.
class UsbipMidiDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        host = std::make_unique<Host>(ends[1]);
        usb = std::make_unique<sim::UsbipMidiDevice>(ends[0], sim::UsbStrings{"TRV test", "MERQ TRV-62", "TRV7"},
                                                     runner, "device 7");
        running = std::thread([this] { runner.Run(stop, violated); });
    }
    void TearDown() override {
        stop = true;
        running.join();
        usb.reset();
        EXPECT_FALSE(violated) << "a frame outside the device's exchange";
    }
    // A control request on endpoint 0 and its reply.
    Reply Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        const uint32_t seqnum = host->Control(type, request, value, index, length);
        if (type & 0x80) host->RememberIn(seqnum);
        Reply reply;
        EXPECT_TRUE(host->Read(&reply));
        EXPECT_EQ(reply.command, 3u);
        EXPECT_EQ(reply.seqnum, seqnum);
        return reply;
    }
    bool Disconnected() {
        const auto until = platform::Clock::RealDeadline(5000);
        while (usb->Connected() && platform::Clock::Now() < until) platform::SleepRealMs(10);
        return !usb->Connected();
    }
    uint32_t SubmitIn() {
        const uint32_t seqnum = host->Submit(1, true, sim::kBulkPacketSize);
        host->RememberIn(seqnum);
        return seqnum;
    }
    void SendToDevice(const Bytes& message) {
        const Bytes packets = sim::MessageToPackets(message);
        const uint32_t seqnum = host->Submit(1, false, static_cast<int32_t>(packets.size()), Bytes(8, 0), packets);
        Reply reply;
        ASSERT_TRUE(host->Read(&reply));
        EXPECT_EQ(reply.seqnum, seqnum);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.actualLength, static_cast<int32_t>(packets.size())) << "the OUT transfer was taken whole";
    }

    sim::SimDevice device{sim::SimConfig{}};
    sim::DeviceRunner runner{device, ""};
    std::atomic<bool> stop{false};
    std::atomic<bool> violated{false};  // the identity requests sent here are all inside the exchange
    std::unique_ptr<Host> host;
    std::unique_ptr<sim::UsbipMidiDevice> usb;
    std::thread running;
};

const Bytes kIdentityRequest = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

Bytes Utf16(const std::string& text) {
    Bytes out = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
}

TEST_F(UsbipMidiDeviceTest, AnswersTheHostsEnumerationAndStallsTheRest) {
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value, index, length;
        int32_t status;
        Bytes data;  // empty: only its length is checked
        size_t size;
    } const cases[] = {
        {"device descriptor, first 64 bytes asked", 0x80, 6, 0x0100, 0, 64, 0, {}, 18},
        {"configuration, its first 9 bytes", 0x80, 6, 0x0200, 0, 9, 0, {}, 9},
        {"configuration, whole", 0x80, 6, 0x0200, 0, 255, 0, {}, sim::ConfigurationDescriptor().size()},
        {"the languages", 0x80, 6, 0x0300, 0, 255, 0, {4, 3, 0x09, 0x04}, 4},
        {"product", 0x80, 6, 0x0302, 0x0409, 255, 0, Utf16("MERQ TRV-62"), 24},
        {"serial number, cut to the length asked", 0x80, 6, 0x0303, 0x0409, 4, 0, {10, 3, 'T', 0}, 4},
        {"a string in another language", 0x80, 6, 0x0302, 0x0407, 255, kStall, {}, 0},
        {"a string the device lacks", 0x80, 6, 0x0304, 0x0409, 255, kStall, {}, 0},
        {"device qualifier (not a dual-speed device)", 0x80, 6, 0x0600, 0, 10, kStall, {}, 0},
        {"set configuration 1", 0x00, 9, 1, 0, 0, 0, {}, 0},
        {"get configuration", 0x80, 8, 0, 0, 1, 0, {1}, 1},
        {"set configuration 2", 0x00, 9, 2, 0, 0, kStall, {}, 0},
        {"an alternate setting the interface lacks", 0x01, 11, 1, 1, 0, kStall, {}, 0},
        {"a class request", 0x21, 0x01, 0x0100, 0, 0, kStall, {}, 0},
    };
    for (const Case& c : cases) {
        const Reply reply = Control(c.type, c.request, c.value, c.index, c.length);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.data.size(), c.size) << c.what;
        if (!c.data.empty()) {
            EXPECT_EQ(reply.data, c.data) << c.what;
        }
    }
    const Bytes device = Control(0x80, 6, 0x0100, 0, 18).data;
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[2] | device[3] << 8, 0x0200) << "USB 2.0";
    EXPECT_EQ(Control(0x80, 6, 0x0200, 0, 9).data[2], sim::ConfigurationDescriptor().size() & 0xFF);
}

// The configuration as the kernel walks it: every descriptor's length leads to
// the next and the last ends at the total length; the MIDIStreaming header's
// total covers the rest; each bulk endpoint is followed by its class-specific
// descriptor naming one embedded jack (snd-usb-audio skips an endpoint without).
TEST(UsbMidiDescriptors, TheConfigurationHoldsTogether) {
    const Bytes d = sim::ConfigurationDescriptor();
    ASSERT_GE(d.size(), 9u);
    EXPECT_EQ(static_cast<size_t>(d[2] | d[3] << 8), d.size());
    std::vector<size_t> starts;
    for (size_t at = 0; at < d.size(); at += d[at]) {
        ASSERT_GE(d[at], 2) << "at " << at;
        starts.push_back(at);
    }
    size_t end = 0;
    for (size_t at : starts) end = at + d[at];
    EXPECT_EQ(end, d.size());
    std::vector<Bytes> endpoints;
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t at = starts[i];
        if (d[at + 1] == 0x24 && d[at + 2] == 0x01 && d[at] == 7) {  // MIDIStreaming header
            EXPECT_EQ(static_cast<size_t>(d[at + 5] | d[at + 6] << 8), d.size() - at);
        }
        if (d[at + 1] == 0x24 && d[at + 2] == 0x01 && d[at] == 9) {  // AudioControl header
            EXPECT_EQ(d[at + 7], 1) << "one streaming interface";
            EXPECT_EQ(d[at + 8], 1) << "interface 1";
        }
        if (d[at + 1] == 5) {
            ASSERT_LT(i + 1, starts.size());
            const size_t cs = starts[i + 1];
            EXPECT_EQ(Bytes(d.begin() + static_cast<long>(cs), d.begin() + static_cast<long>(cs) + 4),
                      (Bytes{5, 0x25, 0x01, 1}))
                << "endpoint " << int(d[at + 2]);
            endpoints.push_back({d[at + 2], d[at + 3], d[at + 4], d[at + 5]});
        }
    }
    EXPECT_EQ(endpoints, (std::vector<Bytes>{{0x01, 0x02, 0x00, 0x02}, {0x81, 0x02, 0x00, 0x02}}))
        << "bulk OUT 1 and IN 1, 512 bytes";
}

// The host's bulk IN requests wait until the device has something to say.
TEST_F(UsbipMidiDeviceTest, CarriesMidiBothWays) {
    const uint32_t first = SubmitIn();
    const uint32_t second = SubmitIn();
    Reply reply;
    EXPECT_FALSE(host->Read(&reply, 200)) << "nothing to send yet: the IN requests are held";
    SendToDevice(kIdentityRequest);
    ASSERT_TRUE(host->Read(&reply));
    EXPECT_EQ(reply.command, 3u);
    EXPECT_EQ(reply.seqnum, first);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.data.size() % 4, 0u);
    const Bytes answer = sim::PacketsToBytes(reply.data.data(), reply.data.size());
    ASSERT_GE(answer.size(), 6u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 5), (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x02})) << "identity reply";
    EXPECT_EQ(answer.back(), 0xF7);
    // The second request is still held: one answer, one reply.
    EXPECT_FALSE(host->Read(&reply, 200));
    SendToDevice(kIdentityRequest);
    ASSERT_TRUE(host->Read(&reply));
    EXPECT_EQ(reply.seqnum, second);
}

// Unlinked while held, an IN request is never answered (the kernel has given
// it back), and what the device says goes to the next; one already answered
// is unlinked with status 0. The kernel waits for every answer to an unlink
// (the MIDI driver's close does): none would hang it.
TEST_F(UsbipMidiDeviceTest, AnUnlinkedRequestIsNeverAnswered) {
    const uint32_t held = SubmitIn();
    const uint32_t unlink = host->Unlink(held);
    Reply reply;
    ASSERT_TRUE(host->Read(&reply));
    EXPECT_EQ(reply.command, 4u);
    EXPECT_EQ(reply.seqnum, unlink);
    EXPECT_EQ(reply.status, -ECONNRESET);

    const uint32_t next = SubmitIn();
    SendToDevice(kIdentityRequest);
    ASSERT_TRUE(host->Read(&reply));
    EXPECT_EQ(reply.command, 3u);
    EXPECT_EQ(reply.seqnum, next);

    const uint32_t late = host->Unlink(next);
    ASSERT_TRUE(host->Read(&reply));
    EXPECT_EQ(reply.command, 4u);
    EXPECT_EQ(reply.seqnum, late);
    EXPECT_EQ(reply.status, 0) << "answered already";
}

// A transfer to an endpoint the device lacks stalls; a stream the device
// cannot follow (ISO packets on a device without isochronous endpoints)
// ends the connection, which the host takes for an unplug.
TEST_F(UsbipMidiDeviceTest, StallsUnknownEndpointsAndDropsAStreamItCannotFollow) {
    const uint32_t seqnum = host->Submit(2, true, 64);
    Reply reply;
    ASSERT_TRUE(host->Read(&reply));
    EXPECT_EQ(reply.seqnum, seqnum);
    EXPECT_EQ(reply.status, kStall);
    EXPECT_TRUE(usb->Connected());

    Bytes iso;
    for (uint32_t v : {1u, 99u, 0x10002u, 1u, 1u, 0u, 64u, 0u, 1u, 0u}) PutWord(iso, v);
    iso.resize(48, 0);
    host->WriteRaw(iso);
    EXPECT_TRUE(host->Closed(5000));
    EXPECT_TRUE(Disconnected());
}

// Either end closing is an unplug: the host's (a detached port) is seen by the
// device, the device's (the program ending) by the host.
TEST_F(UsbipMidiDeviceTest, ClosingEitherEndUnplugs) {
    host->Close();
    EXPECT_TRUE(Disconnected());

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Host other(ends[1]);
    sim::SimDevice quiet{sim::SimConfig{}};
    sim::DeviceRunner notRunning{quiet, ""};
    auto second = std::make_unique<sim::UsbipMidiDevice>(ends[0], sim::UsbStrings{}, notRunning, "device 8");
    second.reset();
    EXPECT_TRUE(other.Closed(5000));
}

}  // namespace
