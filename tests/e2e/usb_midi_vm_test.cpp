// End to end on Linux as users have it, run inside the test VM
// (scripts/vm/vm_run.py with three USB MIDI gadgets named "MERQ TRV-62"): the
// updater's real code on the ALSA sequencer, chosen by itself, against
// simulated devices behind real USB MIDI devices (each on its gadget's raw MIDI
// file); then the sequencer alone.
#include <fcntl.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/access_texts.h"
#include "app/application.h"
#include "app/main_dialog.h"
#include "midi/midi_out_port.h"
#include "midi/alsa/alsa_sequencer.h"
#include "midi/system_service.h"
#include "platform/instance_lock.h"
#include "res/resource_ids.h"
#include "tests/e2e/jack_fixture.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/qt_test_main.h"

using testing_support::BoxAnswerer;
using testing_support::SimDeviceProcess;
using testing_support::WaitUntil;

namespace {

const QString kSimDevice = TRV_SIM_DEVICE_PATH;
const QString kUpdater = TRV_UPDATER_PATH;
const QString kGadgetScript = QString(TRV_SOURCE_DIR) + "/scripts/vm/gadget.sh";
constexpr int kGadgets = 3;

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray MainImage() { return ReadAll(TRV_IMAGE_143_PATH); }

// Gadget N's own end: where the device side reads and writes raw MIDI.
QString RawFile(int gadget) { return QString("/dev/snd/midiC%1D0").arg(9 + gadget); }

bool SetPlugged(int gadget, bool plugged) {
    return QProcess::execute("sh", {kGadgetScript, plugged ? "plug" : "unplug", QString::number(gadget)}) == 0;
}

// The names of the sequencer's ports as the updater's service lists them.
std::vector<std::string> OutputNames(midi::MidiService& service) {
    std::vector<std::string> names;
    const unsigned count = service.OutGetNumDevs();
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        if (service.OutGetDevCaps(i, &caps) == midi::MMSYSERR_NOERROR) names.emplace_back(caps.szPname);
    }
    return names;
}

size_t CountStartingWith(const std::vector<std::string>& names, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }));
}

// How many sequencer clients a process holds, whatever it names them: each
// open /dev/snd/seq is one.
int SequencerClientsHeld(qint64 pid) {
    const QString fds = QString("/proc/%1/fd").arg(pid);
    int held = 0;
    for (const QString& fd : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        held += QFile::symLinkTarget(fds + "/" + fd) == "/dev/snd/seq";
    }
    return held;
}

// What a process holds, from /proc: threads, open descriptors, resident memory.
std::string Holdings(qint64 pid) {
    const QString dir = QString("/proc/%1").arg(pid);
    const QByteArray status = ReadAll(dir + "/status");
    QByteArray threads, rss;
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith("Threads:")) threads = line.mid(8).trimmed();
        if (line.startsWith("VmRSS:")) rss = line.mid(6).trimmed();
    }
    const auto fds = QDir(dir + "/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size();
    return "threads " + threads.toStdString() + ", descriptors " + std::to_string(fds) + ", resident " +
           rss.toStdString();
}

QStringList Windows(const QString& pattern) {
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--name", pattern});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Each test starts with gadget 1 plugged in, a simulated device on it, and the
// other gadgets off the bus.
class UsbMidi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qgetenv("TRV_VM_GADGETS").toInt(), kGadgets) << "run inside scripts/vm/vm_run.py with 3 gadgets";
        ASSERT_TRUE(dir.isValid());
        for (int n = 2; n <= kGadgets; ++n) SetPlugged(n, false);
        SetPlugged(1, true);
        ASSERT_TRUE(WaitUntil([] { return QFile::exists(RawFile(1)); }, 10000));
        device = StartDevice(1);
        ASSERT_TRUE(WaitForDevices(1));
    }
    std::unique_ptr<SimDeviceProcess> StartDevice(int gadget) {
        auto process = std::make_unique<SimDeviceProcess>(
            kSimDevice, QStringList{"--rawmidi", RawFile(gadget), "--dump", DumpPath(gadget)}, QString());
        EXPECT_TRUE(process->Start());
        return process;
    }
    // Until the sequencer lists `count` devices (the service counts anew each time).
    bool WaitForDevices(size_t count) {
        return WaitUntil([&] { return CountStartingWith(OutputNames(service), "MERQ TRV-62") == count; }, 20000);
    }
    QString DumpPath(int gadget) const { return dir.filePath(QString("main-%1.bin").arg(gadget)); }
    std::unique_ptr<CK2vUpdatorDlg> OpenDialog(int instance) {
        auto dialog = std::make_unique<CK2vUpdatorDlg>(service, instance);
        dialog->Create();
        return dialog;
    }
    bool Completed(CK2vUpdatorDlg& dialog, int ms = 300000) {
        return WaitUntil([&] { return dialog.ControlText(IDC_STATUS_TEXT) == "Version update completed."; }, ms);
    }

    QTemporaryDir dir;
    // Chosen as the updater chooses: the sequencer is there, so ALSA.
    midi::SystemBackend backend = midi::SystemBackend::None;
    std::unique_ptr<midi::MidiService> serviceOwner = midi::CreateSystemMidiService(&backend);
    midi::MidiService& service = *serviceOwner;
    std::unique_ptr<SimDeviceProcess> device;
    BoxAnswerer boxes;
};

TEST_F(UsbMidi, UpdateAndVersionCheck) {
    ASSERT_EQ(backend, midi::SystemBackend::Alsa);
    const std::vector<std::string> names = OutputNames(service);
    ASSERT_EQ(CountStartingWith(names, "MERQ TRV-62:MERQ TRV-62 MIDI 1 "), 1u) << "the USB device's own name";
    auto dialog = OpenDialog(1);
    ASSERT_EQ(dialog->ControlText(IDC_DEVICE_TEXT), "Device found. \nReady for update.");

    QTest::mouseClick(dialog->Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 1 && !dialog->Core().Busy(); }, 60000));
    EXPECT_EQ(boxes.seen[0].text, "BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ");

    QTest::mouseClick(dialog->Button(IDC_EXECUTE), Qt::LeftButton);
    ASSERT_TRUE(Completed(*dialog)) << dialog->ControlText(IDC_STATUS_TEXT).toStdString();
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(DumpPath(1)) == MainImage(); }, 10000)) << "MAIN is the image";
    EXPECT_EQ(boxes.seen.size(), 1u) << "no error box";

    ASSERT_TRUE(WaitUntil([&] { return !dialog->Core().Busy() && dialog->Button(IDC_RESCAN)->isEnabled(); }, 10000));
    QTest::mouseClick(dialog->Button(IDC_RESCAN), Qt::LeftButton);
    ASSERT_TRUE(dialog->Button(IDC_VERSION_CHECK)->isEnabled());
    QTest::mouseClick(dialog->Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() >= 2 && !dialog->Core().Busy(); }, 60000))
        << boxes.seen.size() << " boxes; status " << dialog->ControlText(IDC_STATUS_TEXT).toStdString();
    EXPECT_EQ(boxes.seen[1].text, "BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\t1.10 -> 1.10 ");
}

// Unplugged mid-update: the time-out message, no hang; plugged in again: a
// rescan finds it and the update is done again from the start.
TEST_F(UsbMidi, UnpluggedMidUpdateThenPluggedAgain) {
    auto dialog = OpenDialog(1);
    QTest::mouseClick(dialog->Button(IDC_EXECUTE), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return dialog->Progress(IDC_PROGRESS)->value() >= 20000; }, 120000));
    ASSERT_TRUE(SetPlugged(1, false));
    ASSERT_TRUE(WaitUntil([&] { return !boxes.seen.empty(); }, 90000)) << "the updater hangs";
    EXPECT_EQ(boxes.seen[0].text, "Time out error(4)");
    ASSERT_TRUE(WaitUntil([&] { return !dialog->Core().Busy(); }, 10000));
    EXPECT_TRUE(dialog->Button(IDC_EXECUTE)->isEnabled());

    ASSERT_TRUE(SetPlugged(1, true));
    ASSERT_TRUE(WaitForDevices(1));
    QTest::mouseClick(dialog->Button(IDC_RESCAN), Qt::LeftButton);
    ASSERT_EQ(dialog->ControlText(IDC_DEVICE_TEXT), "Device found. \nReady for update.");
    QFile::remove(DumpPath(1));
    QTest::mouseClick(dialog->Button(IDC_EXECUTE), Qt::LeftButton);
    ASSERT_TRUE(Completed(*dialog)) << dialog->ControlText(IDC_STATUS_TEXT).toStdString();
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(DumpPath(1)) == MainImage(); }, 10000));
}

// Three identical devices: the sequencer lists them as "MERQ TRV-62", "MERQ
// TRV-62 (2)" and "MERQ TRV-62 (3)" by client number (here, with the gadgets
// made one after the other in a VM without other cards, also the order in
// which they were made). Copy 1 (this process)
// sees its name in all three; copies 2 and 3 (real processes) update their own.
TEST_F(UsbMidi, ThreeDevicesAndThreeCopies) {
    std::vector<std::unique_ptr<SimDeviceProcess>> more;
    for (int n = 2; n <= kGadgets; ++n) {
        ASSERT_TRUE(SetPlugged(n, true));
        ASSERT_TRUE(WaitUntil([&] { return QFile::exists(RawFile(n)); }, 10000));
        ASSERT_TRUE(WaitForDevices(static_cast<size_t>(n)));
        more.push_back(StartDevice(n));
    }
    const std::vector<std::string> names = OutputNames(service);
    EXPECT_EQ(CountStartingWith(names, "MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 "), 1u);
    EXPECT_EQ(CountStartingWith(names, "MERQ TRV-62 (3):MERQ TRV-62 MIDI 1 "), 1u);

    platform::InstanceLock number1;
    ASSERT_EQ(number1.Create(InstanceName(1)), platform::InstanceLock::Result::Created);
    auto copy1 = OpenDialog(1);
    EXPECT_EQ(copy1->ControlText(IDC_DEVICE_TEXT), "Multiple devices found. \nConnect only one device.");
    EXPECT_FALSE(copy1->Button(IDC_EXECUTE)->isEnabled());

    std::vector<std::unique_ptr<QProcess>> copies;
    std::vector<QString> windows;
    for (int n = 2; n <= kGadgets; ++n) {
        copies.push_back(std::make_unique<QProcess>());
        testing_support::StartEndingWithParent(*copies.back(), kUpdater, {});
        const QString title = QString("^MERQ TRV-62 System v1.10 Updater \\(%1\\)$").arg(n);
        // The window found is the one pressed: a second search can come back
        // empty on a busy machine, and a key sent to no window goes to whichever
        // has the focus.
        QString window;
        ASSERT_TRUE(WaitUntil([&] { return !(window = Windows(title).value(0)).isEmpty(); }, 60000)) << "copy " << n;
        windows.push_back(window);
    }
    // Each copy holds one sequencer client, open and idle as while it updates:
    // this process (copy 1) and copies 2 and 3. The kernel has 64 for every
    // program on the machine.
    const auto clientsHeld = [&] {
        std::vector<int> held = {SequencerClientsHeld(QCoreApplication::applicationPid())};
        for (auto& copy : copies) held.push_back(SequencerClientsHeld(copy->processId()));
        return held;
    };
    EXPECT_EQ(clientsHeld(), std::vector<int>(kGadgets, 1)) << "idle copies";
    for (int n = 2; n <= kGadgets; ++n) {
        ASSERT_TRUE(testing_support::PressReturnUntilAsked(windows[n - 2], *more[n - 2]))
            << "copy " << n << " did not start";
    }
    ASSERT_TRUE(WaitUntil([&] { return more[0]->Output().contains("transfer: first write frame") &&
                                       more[1]->Output().contains("transfer: first write frame"); },
                          120000));
    EXPECT_EQ(clientsHeld(), std::vector<int>(kGadgets, 1)) << "copies updating";
    for (auto& copy : copies) std::printf("updating copy: %s\n", Holdings(copy->processId()).c_str());
    // Both updates run at once: each alone takes some 40 s on a busy machine.
    const QByteArray image = MainImage();
    const auto notUpdated = [&] {
        QStringList devices;
        for (int n = 2; n <= kGadgets; ++n) {
            if (ReadAll(DumpPath(n)) != image) devices << QString::number(n);
        }
        return devices;
    };
    EXPECT_TRUE(WaitUntil([&] { return notUpdated().isEmpty(); }, 300000))
        << "devices not updated: " << notUpdated().join(", ").toStdString()
        << "; windows with an error box: " << Windows("^Error$").size();
    EXPECT_FALSE(QFile::exists(DumpPath(1))) << "device 1 was written by a copy that is not its own";
}

// Index of the first port whose name begins with `prefix`, or -1.
int FindPort(midi::MidiService& service, bool output, const std::string& prefix) {
    const unsigned count = output ? service.OutGetNumDevs() : service.InGetNumDevs();
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        const unsigned result = output ? service.OutGetDevCaps(i, &caps) : service.InGetDevCaps(i, &caps);
        if (result == 0 && std::string(caps.szPname).rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
}

// Two identical devices: the sequencer's names number device 2 "MERQ TRV-62 (2)"
// while device 1 is there, and "MERQ TRV-62" once it has gone. The copy that
// holds device 2's ports keeps them, and a copy that now finds its own name on
// them cannot open them: one updater per device, whatever the lists call it.
TEST_F(UsbMidi, APortKeepsItsHolderWhenItsNameChanges) {
    ASSERT_TRUE(SetPlugged(2, true));
    ASSERT_TRUE(WaitUntil([] { return QFile::exists(RawFile(2)); }, 10000));
    ASSERT_TRUE(WaitForDevices(2));
    // Device 2's own end, read by the test. The gadget passes on what the host
    // sends only while its raw input is triggered, which a first read does:
    // bytes that come before it are dropped.
    const int deviceEnd = ::open(RawFile(2).toUtf8().constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(deviceEnd, 0);
    uint8_t none[16];
    const ssize_t primed = ::read(deviceEnd, none, sizeof none);
    const int primedErrno = errno;
    ASSERT_LT(primed, 0) << "nothing was sent to device 2 yet";
    ASSERT_EQ(primedErrno, EAGAIN);

    auto holder = midi::CreateSystemMidiService();  // the copy that updates device 2
    const int out2 = FindPort(*holder, true, "MERQ TRV-62 (2):");
    const int in2 = FindPort(*holder, false, "MERQ TRV-62 (2):");
    ASSERT_GE(out2, 0);
    ASSERT_GE(in2, 0);
    struct Received {
        std::mutex mutex;
        std::vector<uint8_t> bytes;
    } received;
    const auto onInput = [](midi::MidiHandle, unsigned message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        if (message != midi::MIM_LONGDATA) return;
        auto* into = reinterpret_cast<Received*>(instance);
        auto* header = reinterpret_cast<midi::MIDIHDR*>(param1);
        std::lock_guard<std::mutex> lock(into->mutex);
        into->bytes.insert(into->bytes.end(), header->lpData, header->lpData + header->dwBytesRecorded);
    };
    midi::MidiHandle out = 0;
    midi::MidiHandle in = 0;
    ASSERT_EQ(holder->OutOpen(&out, static_cast<unsigned>(out2)), 0u);
    ASSERT_EQ(holder->InOpen(&in, static_cast<unsigned>(in2), onInput, reinterpret_cast<uintptr_t>(&received)), 0u);
    uint8_t inBuffer[64];
    midi::MIDIHDR inHeader;
    inHeader.lpData = inBuffer;
    inHeader.dwBufferLength = sizeof inBuffer;
    ASSERT_EQ(holder->InPrepareHeader(in, &inHeader), 0u);
    ASSERT_EQ(holder->InAddBuffer(in, &inHeader), 0u);
    ASSERT_EQ(holder->InStart(in), 0u);

    ASSERT_TRUE(SetPlugged(1, false));
    ASSERT_TRUE(WaitForDevices(1));
    const int outNow = FindPort(service, true, "MERQ TRV-62:");
    const int inNow = FindPort(service, false, "MERQ TRV-62:");
    ASSERT_GE(outNow, 0) << "device 2 under the first name";
    midi::MidiHandle other = 0;
    EXPECT_EQ(service.OutOpen(&other, static_cast<unsigned>(outNow)), midi::MMSYSERR_ALLOCATED)
        << "a second copy opened the output that another is writing to";
    EXPECT_EQ(service.InOpen(&other, static_cast<unsigned>(inNow), [](midi::MidiHandle, unsigned, uintptr_t,
                                                                      uintptr_t, uintptr_t) {}, 0),
              midi::MMSYSERR_ALLOCATED);

    // The holder still writes to device 2 and hears it, under its new name.
    uint8_t request[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    midi::MIDIHDR header;
    header.lpData = request;
    header.dwBufferLength = sizeof request;
    ASSERT_EQ(holder->OutPrepareHeader(out, &header), 0u);
    EXPECT_EQ(holder->OutLongMsg(out, &header), 0u);
    std::vector<uint8_t> arrived;
    WaitUntil(
        [&] {
            uint8_t chunk[64];
            const ssize_t n = ::read(deviceEnd, chunk, sizeof chunk);
            if (n > 0) arrived.insert(arrived.end(), chunk, chunk + n);
            return arrived.size() >= sizeof request;
        },
        20000);
    EXPECT_EQ(arrived, std::vector<uint8_t>(request, request + sizeof request)) << "device 2 got the holder's frame";
    const uint8_t answer[] = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x00, 0x21, 0x2D, 0xF7};
    ASSERT_EQ(::write(deviceEnd, answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(received.mutex);
            return received.bytes.size() >= sizeof answer;
        },
        20000));
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        EXPECT_EQ(received.bytes, std::vector<uint8_t>(answer, answer + sizeof answer)) << "the holder heard device 2";
    }
    holder->OutUnprepareHeader(out, &header);
    EXPECT_EQ(holder->OutClose(out), 0u);
    EXPECT_EQ(holder->InReset(in), 0u);
    holder->InUnprepareHeader(in, &inHeader);
    EXPECT_EQ(holder->InClose(in), 0u);
    ::close(deviceEnd);
}

// The claim is the kernel's own record of subscriptions: a bridge's (a2jmidid
// subscribes to every port, both ways) or a DAW's stops no updater, and an
// updater that holds the device is seen, and refused, by every other one.
TEST_F(UsbMidi, ABridgesSubscriptionsStopNoUpdaterAnotherUpdatersDo) {
    auto bridge = midi::AlsaSequencer::Open("a2jmidid", {"capture", true}, {"playback", true});
    ASSERT_TRUE(bridge);
    midi::SeqAddress device;
    for (const midi::SeqPort& port : bridge->Ports(true)) {
        if (port.clientName == "MERQ TRV-62") device = port.address;
    }
    ASSERT_TRUE(device.Valid());
    ASSERT_TRUE(bridge->ConnectFrom(device));
    ASSERT_TRUE(bridge->ConnectTo(device));
    const int out = FindPort(service, true, "MERQ TRV-62:");
    const int in = FindPort(service, false, "MERQ TRV-62:");
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    midi::PortPlace place;
    ASSERT_TRUE(service.OutGetPlace(static_cast<unsigned>(out), &place));
    EXPECT_EQ(place.unit.rfind("usb:", 0), 0u) << place.unit;
    EXPECT_FALSE(place.heldByUpdater) << "a bridge is no updater";
    midi::MidiHandle outHandle = 0, inHandle = 0;
    const auto none = [](midi::MidiHandle, unsigned, uintptr_t, uintptr_t, uintptr_t) {};
    ASSERT_EQ(service.OutOpen(&outHandle, static_cast<unsigned>(out)), 0u) << "the bridge's subscription stopped it";
    ASSERT_EQ(service.InOpen(&inHandle, static_cast<unsigned>(in), none, 0), 0u);

    auto other = midi::CreateSystemMidiService();  // another updater
    const int otherOut = FindPort(*other, true, "MERQ TRV-62:");
    const int otherIn = FindPort(*other, false, "MERQ TRV-62:");
    midi::PortPlace held;
    ASSERT_TRUE(other->OutGetPlace(static_cast<unsigned>(otherOut), &held));
    EXPECT_TRUE(held.heldByUpdater);
    EXPECT_EQ(held.unit, place.unit) << "the same unit, seen from another process's client";
    midi::MidiHandle refused = 0;
    EXPECT_EQ(other->OutOpen(&refused, static_cast<unsigned>(otherOut)), midi::MMSYSERR_ALLOCATED);
    EXPECT_EQ(other->InOpen(&refused, static_cast<unsigned>(otherIn), none, 0), midi::MMSYSERR_ALLOCATED);
    EXPECT_EQ(bridge->Subscribers(device, true).size(), 2u) << "the refused one left no subscription behind";

    EXPECT_EQ(service.OutClose(outHandle), 0u);
    EXPECT_EQ(service.InClose(inHandle), 0u);
    ASSERT_TRUE(other->OutGetPlace(static_cast<unsigned>(otherOut), &held));
    EXPECT_FALSE(held.heldByUpdater);
    midi::MidiHandle now = 0;
    EXPECT_EQ(other->OutOpen(&now, static_cast<unsigned>(otherOut)), 0u) << "free once the first has closed";
    EXPECT_EQ(other->OutClose(now), 0u);
}

// A SysEx longer than a USB-MIDI packet (3 bytes) and than the sequencer's event
// size arrives whole, in buffer-sized pieces.
TEST_F(UsbMidi, LongSysExArrivesWhole) {
    device.reset();  // the test writes on the device's end itself
    const int fd = ::open(RawFile(1).toUtf8().constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct Received {
        std::mutex mutex;
        std::vector<uint8_t> bytes;
    } received;
    const auto callback = [](midi::MidiHandle, unsigned message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        if (message != midi::MIM_LONGDATA) return;
        auto* into = reinterpret_cast<Received*>(instance);
        auto* header = reinterpret_cast<midi::MIDIHDR*>(param1);
        std::lock_guard<std::mutex> lock(into->mutex);
        into->bytes.insert(into->bytes.end(), header->lpData, header->lpData + header->dwBytesRecorded);
    };
    const unsigned count = service.InGetNumDevs();
    int index = -1;
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        if (service.InGetDevCaps(i, &caps) == 0 && std::string(caps.szPname).rfind("MERQ TRV-62:", 0) == 0) index = static_cast<int>(i);
    }
    ASSERT_GE(index, 0);
    midi::MidiHandle handle = 0;
    ASSERT_EQ(service.InOpen(&handle, static_cast<unsigned>(index), callback, reinterpret_cast<uintptr_t>(&received)), 0u);
    std::vector<std::vector<uint8_t>> buffers(16, std::vector<uint8_t>(256));
    std::vector<midi::MIDIHDR> headers(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        headers[i].lpData = buffers[i].data();
        headers[i].dwBufferLength = 256;
        ASSERT_EQ(service.InPrepareHeader(handle, &headers[i]), 0u);
        ASSERT_EQ(service.InAddBuffer(handle, &headers[i]), 0u);
    }
    ASSERT_EQ(service.InStart(handle), 0u);
    std::vector<uint8_t> sysEx(3000);
    sysEx.front() = 0xF0;
    for (size_t i = 1; i + 1 < sysEx.size(); ++i) sysEx[i] = static_cast<uint8_t>(i % 128);
    sysEx.back() = 0xF7;
    ASSERT_EQ(::write(fd, sysEx.data(), sysEx.size()), static_cast<ssize_t>(sysEx.size()));
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(received.mutex);
            return received.bytes.size() >= sysEx.size();
        },
        20000));
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        EXPECT_TRUE(received.bytes == sysEx) << received.bytes.size() << " bytes";
    }
    service.InReset(handle);
    service.InClose(handle);
    ::close(fd);
}

// The sequencer alone: the names ("CLIENT:PORT C:P") cut to 39 characters,
// and a send to a client that has gone is a failed send.
TEST(Sequencer, NamesAndAClientThatHasGone) {
    midi::SystemBackend backend = midi::SystemBackend::None;
    auto service = midi::CreateSystemMidiService(&backend);
    ASSERT_EQ(backend, midi::SystemBackend::Alsa);
    SimDeviceProcess longName(kSimDevice, {"--name", "A device with a rather long client name"}, "alsa");
    ASSERT_TRUE(longName.Start());
    midi::MidiOutPort out(*service);
    int index = -1;
    char name[midi::kPortNameBufferSize];
    const unsigned count = out.GetDeviceCount();
    for (unsigned i = 0; i < count; ++i) {
        out.GetDeviceName(i, name);
        EXPECT_LE(std::strlen(name), 39u);
        if (std::string(name).rfind("A device with a rather long", 0) == 0) index = static_cast<int>(i);
    }
    ASSERT_GE(index, 0);
    out.GetDeviceName(static_cast<unsigned>(index), name);
    EXPECT_EQ(std::string(name), std::string("A device with a rather long client name"));
    midi::MidiCaps caps;
    ASSERT_EQ(service->OutGetDevCaps(static_cast<unsigned>(index), &caps), 0u);
    EXPECT_EQ(std::string(caps.szPname).rfind("A device with a rather long client name:MIDI In ", 0), 0u)
        << caps.szPname;

    midi::MidiHandle handle = 0;
    ASSERT_EQ(service->OutOpen(&handle, static_cast<unsigned>(index)), 0u);
    uint8_t bytes[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    midi::MIDIHDR header;
    header.lpData = bytes;
    header.dwBufferLength = sizeof bytes;
    ASSERT_EQ(service->OutPrepareHeader(handle, &header), 0u);
    EXPECT_EQ(service->OutLongMsg(handle, &header), 0u) << "sent while the client is there";
    longName.Kill();
    EXPECT_NE(service->OutLongMsg(handle, &header), 0u) << "a send to a client that has gone";
    service->OutUnprepareHeader(handle, &header);
    EXPECT_EQ(service->OutClose(handle), 0u);
}

// A user who may not open the sequencer (not in "audio", no desktop session;
// here nobody, with the device node closed to others): no JACK fallback is
// probed, the window still says "No device found." and its status field says why.
TEST(Sequencer, AUserWhoMayNotOpenItIsToldWhy) {
    constexpr const char* kSeq = "/dev/snd/seq";
    struct stat info{};
    ASSERT_EQ(stat(kSeq, &info), 0);
    ASSERT_EQ(chmod(kSeq, 0600), 0);
    ASSERT_EQ(seteuid(65534), 0);
    struct Restore {
        mode_t mode;
        ~Restore() {
            if (seteuid(0) == 0) chmod("/dev/snd/seq", mode & 07777);
        }
    } restore{info.st_mode};
    midi::SystemBackend backend = midi::SystemBackend::Alsa;
    auto service = midi::CreateSystemMidiService(&backend);
    EXPECT_EQ(backend, midi::SystemBackend::None);
    EXPECT_EQ(midi::SystemMidiProblem(), midi::MidiSystemProblem::AccessDenied);
    CK2vUpdatorDlg dialog(*service, 1);
    dialog.SetMidiProblemCheck(&midi::SystemMidiProblem);
    dialog.Create();
    EXPECT_EQ(dialog.ControlText(IDC_DEVICE_TEXT), "No device found.");
    EXPECT_EQ(dialog.ControlText(IDC_STATUS_TEXT).toStdString(), access_texts::kMidiAccessDeniedShort);
}

// The sequencer's 64 user clients all taken by another program (here this
// test, holding them): the updater, which asks the sequencer once with the one
// client it keeps, says so and does not pass it off as "no device"; with one
// client free it takes that one and lists the ports.
TEST(Sequencer, AFullSequencerIsNamed) {
    std::vector<int> held;
    struct Release {
        std::vector<int>& fds;
        ~Release() {
            for (int fd : fds) ::close(fd);
        }
    } release{held};
    for (;;) {
        const int fd = ::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOMEM) << "the sequencer refused a client for another reason";
            break;
        }
        held.push_back(fd);
        ASSERT_LE(held.size(), 64u);
    }
    ASSERT_FALSE(held.empty());
    {
        midi::SystemBackend backend = midi::SystemBackend::Alsa;
        auto service = midi::CreateSystemMidiService(&backend);
        EXPECT_EQ(backend, midi::SystemBackend::None);
        EXPECT_EQ(midi::SystemMidiProblem(), midi::MidiSystemProblem::SequencerFull);
        CK2vUpdatorDlg dialog(*service, 1);
        dialog.SetMidiProblemCheck(&midi::SystemMidiProblem);
        dialog.Create();
        EXPECT_EQ(dialog.ControlText(IDC_DEVICE_TEXT), "No device found.");
        EXPECT_EQ(dialog.ControlText(IDC_STATUS_TEXT).toStdString(), access_texts::kSequencerFullShort);
    }
    ::close(held.back());
    held.pop_back();
    midi::SystemBackend backend = midi::SystemBackend::None;
    auto service = midi::CreateSystemMidiService(&backend);
    EXPECT_EQ(backend, midi::SystemBackend::Alsa) << "one client free, and the updater did not get it";
    EXPECT_EQ(midi::SystemMidiProblem(), midi::MidiSystemProblem::None);
    EXPECT_GE(FindPort(*service, true, "Midi Through:"), 0);
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunQtTests(argc, argv, "xcb", false); }
