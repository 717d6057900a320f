// End to end over a real MIDI service: the updater's real code with the JACK
// backend on a JACK server, against simulated devices in processes of their own;
// then twenty copies of the updater at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <QFile>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/application.h"
#include "app/main_dialog.h"
#include "midi/jack/jack_service.h"
#include "protocol/frames.h"
#include "platform/instance_lock.h"
#include "platform/qt/template_dialog.h"
#include "res/resource_ids.h"
#include "tests/e2e/jack_fixture.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/qt_test_main.h"

using testing_support::BoxAnswerer;
using testing_support::JackServer;
using testing_support::SimDeviceProcess;
using testing_support::WaitUntil;

namespace {

const QString kSimDevice = TRV_SIM_DEVICE_PATH;
const QString kUpdater = TRV_UPDATER_PATH;

QByteArray MainImage() {
    QFile file(TRV_IMAGE_143_PATH);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The visible windows whose title matches `pattern` (xdotool's regular expression).
QStringList Windows(const QString& pattern) {
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--name", pattern});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// Waits until a window with that title is there; its id, or empty.
QString WaitForWindow(const QString& pattern) {
    QString window;
    WaitUntil(
        [&] {
            window = Windows(pattern).value(0);
            return !window.isEmpty();
        },
        30000);
    return window;
}

// One JACK server for all the tests: a client library that has seen one server
// keeps its shared memory, so a process cannot simply move on to a new server.
// The test that stops the server comes last.
class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        jack = new JackServer;
        serverUp = jack->Start();
    }
    static void TearDownTestSuite() {
        delete jack;
        jack = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(serverUp) << "jackd did not start";
        // A port besides the device's, as every real system has one.
        through = std::make_unique<SimDeviceProcess>(kSimDevice, QStringList{"--name", "Midi Through"});
        ASSERT_TRUE(through->Start());
    }
    std::unique_ptr<SimDeviceProcess> StartDevice(int instance, QStringList extra = {}) {
        auto device = std::make_unique<SimDeviceProcess>(
            kSimDevice, QStringList{"--instance", QString::number(instance), "--dump", DumpPath(instance)} + extra);
        EXPECT_TRUE(device->Start());
        return device;
    }
    // Presses Execute and waits until a few blocks are written.
    static bool UpdateUnderWay(CK2vUpdatorDlg& dialog) {
        QTest::mouseClick(dialog.Button(IDC_EXECUTE), Qt::LeftButton);
        return WaitUntil([&] { return dialog.Progress(IDC_PROGRESS)->value() >= 20000; }, 60000);
    }
    // The device's input among the service's outputs, or the count when it is not listed.
    static unsigned DeviceOutput(midi::JackService& service) {
        const unsigned count = service.OutGetNumDevs();
        for (unsigned i = 0; i < count; ++i) {
            midi::MidiCaps caps;
            if (service.OutGetDevCaps(i, &caps) == midi::MMSYSERR_NOERROR &&
                std::string(caps.szPname) == "MERQ TRV-62:MIDI In")
                return i;
        }
        return count;
    }
    QString DumpPath(int instance) const { return dir.filePath(QString("main-%1.bin").arg(instance)); }
    std::unique_ptr<CK2vUpdatorDlg> OpenDialog(midi::MidiService& service, int instance) {
        auto dialog = std::make_unique<CK2vUpdatorDlg>(service, instance);
        dialog->Create();
        return dialog;
    }

    static inline JackServer* jack = nullptr;
    static inline bool serverUp = false;
    QTemporaryDir dir;
    std::unique_ptr<SimDeviceProcess> through;
    BoxAnswerer boxes;
};

TEST_F(EndToEnd, UpdateAndVersionCheck) {
    auto device = StartDevice(1);
    midi::JackService service;
    auto dialog = OpenDialog(service, 1);
    ASSERT_EQ(dialog->ControlText(IDC_DEVICE_TEXT), "Device found. \nReady for update.");

    QTest::mouseClick(dialog->Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 1 && !dialog->Core().Busy(); }, 60000));
    EXPECT_EQ(boxes.seen[0].text, "BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ");

    QTest::mouseClick(dialog->Button(IDC_EXECUTE), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return dialog->ControlText(IDC_STATUS_TEXT) == "Version update completed."; }, 120000))
        << dialog->ControlText(IDC_STATUS_TEXT).toStdString();
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(DumpPath(1)).size() == 262144; }, 10000));
    EXPECT_TRUE(ReadAll(DumpPath(1)) == MainImage()) << "the device's MAIN area is the image";
    EXPECT_EQ(boxes.seen.size(), 1u) << "no error box";

    // The worker's last control changes come after the status text: Rescan is
    // enabled again only then (a click on a disabled button does nothing).
    ASSERT_TRUE(WaitUntil([&] { return !dialog->Core().Busy() && dialog->Button(IDC_RESCAN)->isEnabled(); }, 10000));
    QTest::mouseClick(dialog->Button(IDC_RESCAN), Qt::LeftButton);
    ASSERT_TRUE(dialog->Button(IDC_VERSION_CHECK)->isEnabled());
    QTest::mouseClick(dialog->Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 2 && !dialog->Core().Busy(); }, 60000));
    EXPECT_EQ(boxes.seen[1].text, "BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\t1.10 -> 1.10 ");
}

TEST_F(EndToEnd, DeviceKilledMidUpdateEndsWithTheTimeOutMessage) {
    auto device = StartDevice(1);
    midi::JackService service;
    auto dialog = OpenDialog(service, 1);
    ASSERT_TRUE(UpdateUnderWay(*dialog));
    device->Kill();
    ASSERT_TRUE(WaitUntil([&] { return !boxes.seen.empty(); }, 90000)) << "the updater hangs";
    EXPECT_EQ(boxes.seen[0].text, "Time out error(4)");
    ASSERT_TRUE(WaitUntil([&] { return !dialog->Core().Busy(); }, 5000));
    EXPECT_TRUE(dialog->Button(IDC_EXECUTE)->isEnabled());
    EXPECT_TRUE(dialog->Button(IDC_RESCAN)->isEnabled());
}

// The BOOT read answered 31 s late, after its 30 s time-out, while "Time out
// error(6)" is open; the user closes the box and presses "Version Check" again.
// The late answer is already in: the second check starts at once and reports.
TEST_F(EndToEnd, ALateReadAnswerInWhileTheBoxIsOpenDelaysNothing) {
    auto device = StartDevice(1, {"--scenario", "late-boot-read"});
    midi::JackService service;
    auto dialog = OpenDialog(service, 1);
    boxes.HoldEachBoxFor(std::chrono::seconds(4));  // the answer comes about 1 s after the box
    QTest::mouseClick(dialog->Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 1 && !dialog->Core().Busy(); }, 60000));
    EXPECT_EQ(boxes.seen[0].text, "Time out error(6)");
    boxes.HoldEachBoxFor(std::chrono::milliseconds(0));

    // The check starts with its identity request: the device tells when it has one.
    ASSERT_EQ(device->Output().count("identity request"), 1) << "the first check asked more than once";
    const auto pressed = std::chrono::steady_clock::now();
    QTest::mouseClick(dialog->Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(device->WaitForOutput("identity request 2\n", 60000));
    const auto took = std::chrono::steady_clock::now() - pressed;
    EXPECT_LT(took, std::chrono::seconds(1)) << "the second check started "
                                              << std::chrono::duration<double>(took).count() << " s after the press";
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 2; }, 60000));
    EXPECT_EQ(boxes.seen[1].text, "BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ");
}

// Devices for copies 2 to 20 and twenty copies of the updater: copy 1 (this
// process, holding number 1) sees its name in every device's and reports them
// all; copies 2 to 20 (real processes) each find and update only their own.
TEST_F(EndToEnd, TwentyCopiesAtOnce) {
    std::vector<std::unique_ptr<SimDeviceProcess>> devices;
    for (int n = 2; n <= 20; ++n) devices.push_back(StartDevice(n));

    platform::InstanceLock number1;
    ASSERT_EQ(number1.Create(InstanceName(1)), platform::InstanceLock::Result::Created);
    midi::JackService service;
    auto copy1 = OpenDialog(service, 1);
    EXPECT_EQ(copy1->ControlText(IDC_DEVICE_TEXT), "Multiple devices found. \nConnect only one device.");
    EXPECT_FALSE(copy1->Button(IDC_EXECUTE)->isEnabled());

    std::vector<std::unique_ptr<QProcess>> copies;
    auto windows = [] { return Windows("^MERQ TRV-62 System v1.10 Updater \\("); };
    for (int n = 2; n <= 20; ++n) {
        copies.push_back(std::make_unique<QProcess>());
        testing_support::StartEndingWithParent(*copies.back(), kUpdater, {});
        ASSERT_TRUE(WaitUntil([&] { return windows().size() == n - 1; }, 30000)) << "copy " << n;
    }
    for (const QString& window : windows()) {
        QProcess::execute("xdotool", {"windowfocus", "--sync", window, "key", "Return"});
    }
    const QByteArray image = MainImage();
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int n = 2; n <= 20; ++n) {
                if (ReadAll(DumpPath(n)) != image) return false;
            }
            return true;
        },
        300000))
        << "not every device was updated";
    for (int n = 2; n <= 20; ++n) EXPECT_TRUE(ReadAll(DumpPath(n)) == image) << "device " << n;

    // No copy shows a message box: one window each, as the copies started.
    ASSERT_TRUE(WaitUntil([&] { return windows().size() == 19; }, 10000)) << windows().size() << " windows";

    // Every copy closes from its keyboard and ends cleanly, one after the other,
    // so that each copy's end is seen by itself.
    // With no window manager a keystroke can reach a window before it has taken
    // the focus and be lost: a copy that is still running gets the key again.
    int resent = 0;
    QElapsedTimer closing;
    closing.start();
    for (const QString& window : windows()) {
        QProcess owner;
        owner.start("xdotool", {"getwindowpid", window});
        owner.waitForFinished(5000);
        const qint64 pid = owner.readAllStandardOutput().trimmed().toLongLong();
        auto copy = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c->processId() == pid; });
        ASSERT_NE(copy, copies.end()) << "window " << window.toStdString() << " is no copy's";
        QProcess& process = **copy;
        for (int attempt = 0; attempt < 10 && process.state() != QProcess::NotRunning; ++attempt) {
            if (attempt > 0) ++resent;
            QProcess::execute("xdotool", {"windowfocus", "--sync", window, "key", "Escape"});
            WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 5000);
        }
    }
    std::printf("19 copies closed in %.1f s; Escape sent again %d times\n", closing.elapsed() / 1000.0, resent);
    for (auto& copy : copies) {
        EXPECT_EQ(copy->state(), QProcess::NotRunning) << "a copy does not end";
        EXPECT_EQ(copy->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(copy->exitCode(), 0);
    }
    EXPECT_TRUE(boxes.seen.empty());
    SimDeviceProcess::StopAll(devices);
}

// A device port is open to one updater at a time: copy 1, whose name matches
// device 2's too, cannot open device 2 while copy 2 holds it, and sends it
// nothing; once copy 2 is gone (closed, or killed), copy 1's Execute works.
TEST_F(EndToEnd, ACopyCannotTakeAPortAnotherCopyHolds) {
    auto device = StartDevice(2);
    platform::InstanceLock number1;  // copy 1 is this process
    ASSERT_EQ(number1.Create(InstanceName(1)), platform::InstanceLock::Result::Created);
    midi::JackService service;
    const QByteArray image = MainImage();

    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "copy 2 killed" : "copy 2 closed");
        // A copy keeps its ports open after an update: each round has a fresh copy 1.
        auto copy1 = OpenDialog(service, 1);
        ASSERT_EQ(copy1->ControlText(IDC_DEVICE_TEXT), "Device found. \nReady for update.");
        QProcess copy2;
        testing_support::StartEndingWithParent(copy2, kUpdater, {});
        const QString window = WaitForWindow("^MERQ TRV-62 System v1.10 Updater \\(2\\)$");
        ASSERT_FALSE(window.isEmpty());
        // Copy 2 updates its device; its ports stay open afterwards.
        QFile::remove(DumpPath(2));
        ASSERT_TRUE(testing_support::PressReturnUntilAsked(window, *device)) << "copy 2 did not start";
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(DumpPath(2)) == image; }, 120000))
            << "copy 2 did not update; windows with an error box: " << Windows("^Error$").size();
        QFile::remove(DumpPath(2));

        const size_t boxesBefore = boxes.seen.size();
        QTest::mouseClick(copy1->Button(IDC_EXECUTE), Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() > boxesBefore; }, 10000));
        EXPECT_EQ(boxes.seen.back().text, "Can't open MIDI Out device.");
        EXPECT_FALSE(copy1->Core().Busy());
        WaitUntil([] { return false; }, 1000);
        EXPECT_FALSE(QFile::exists(DumpPath(2))) << "copy 1 reached the device";

        if (killed) {
            copy2.kill();
        } else {
            for (int attempt = 0; attempt < 10 && copy2.state() != QProcess::NotRunning; ++attempt) {
                QProcess::execute("xdotool", {"windowfocus", "--sync", window, "key", "Escape"});
                WaitUntil([&] { return copy2.state() == QProcess::NotRunning; }, 5000);
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return copy2.state() == QProcess::NotRunning; }, 10000));
        QTest::mouseClick(copy1->Button(IDC_RESCAN), Qt::LeftButton);
        QTest::mouseClick(copy1->Button(IDC_EXECUTE), Qt::LeftButton);
        ASSERT_TRUE(
            WaitUntil([&] { return copy1->ControlText(IDC_STATUS_TEXT) == "Version update completed."; }, 120000))
            << "status \"" << copy1->ControlText(IDC_STATUS_TEXT).toStdString() << "\", device \""
            << copy1->ControlText(IDC_DEVICE_TEXT).toStdString() << "\", " << boxes.seen.size() - boxesBefore
            << " boxes since the press, the last \"" << (boxes.seen.empty() ? std::string() : boxes.seen.back().text)
            << "\"";
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(DumpPath(2)) == image; }, 10000));
        EXPECT_EQ(boxes.seen.size(), boxesBefore + 1);
    }
}

TEST_F(EndToEnd, PortIndicesAndNamesAreCheckedByTheLayer) {
    SimDeviceProcess longName(kSimDevice, {"--name", "A device with a rather long client name"});
    ASSERT_TRUE(longName.Start());
    midi::JackService service;
    midi::MidiOutPort out(service);
    midi::MidiInPort in(service);
    const unsigned outs = out.GetDeviceCount();
    ASSERT_GE(outs, 2u);
    // An index beyond the lists is refused.
    EXPECT_EQ(out.Open(static_cast<int32_t>(outs)), 0);
    EXPECT_EQ(out.Open(-1), 0);
    EXPECT_EQ(in.Start(static_cast<int32_t>(in.GetDeviceCount())), 0);
    // Full client:port names, cut to 39 characters.
    bool sawLong = false;
    char name[midi::kPortNameBufferSize];
    for (unsigned i = 0; i < outs; ++i) {
        out.GetDeviceName(i, name);
        EXPECT_LE(std::strlen(name), 39u);
        if (std::string(name).rfind("A device with a rather long client name", 0) == 0) {
            sawLong = true;
            EXPECT_EQ(std::string(name), std::string("A device with a rather long client name:MIDI In").substr(0, 39));
        }
    }
    EXPECT_TRUE(sawLong);
}

// A closed JACK output's port stays registered on the service's one client,
// disconnected, and the next open connects it again; the client closes when
// the service ends (its process callback ended and its notification thread
// stopped before anything they read is freed). Opening, sending and closing
// many times must neither crash nor leave the device connected, and the
// service still ends promptly.
TEST_F(EndToEnd, OutputsCloseAtOnceAndOpenAgain) {
    auto device = StartDevice(1);
    const auto connections = [] {
        QProcess lsp;
        lsp.start("jack_lsp", {"-c", "MERQ TRV-62:MIDI In"});
        lsp.waitForFinished(5000);
        return QString::fromUtf8(lsp.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size() - 1;
    };
    QElapsedTimer ending;
    {
        midi::JackService service;
        const unsigned index = DeviceOutput(service);
        ASSERT_LT(index, service.OutGetNumDevs());
        // The identity request: a frame the device takes at any time.
        uint8_t frame[frames::kIdentityRequestSize];
        std::memcpy(frame, frames::IdentityRequest, sizeof frame);
        midi::MIDIHDR header;
        header.lpData = frame;
        header.dwBufferLength = static_cast<uint32_t>(sizeof frame);
        for (int round = 0; round < 300; ++round) {
            midi::MidiHandle handle = 0;
            ASSERT_EQ(service.OutOpen(&handle, index), midi::MMSYSERR_NOERROR) << "round " << round;
            ASSERT_EQ(service.OutPrepareHeader(handle, &header), midi::MMSYSERR_NOERROR);
            ASSERT_EQ(service.OutLongMsg(handle, &header), midi::MMSYSERR_NOERROR);
            ASSERT_EQ(service.OutUnprepareHeader(handle, &header), midi::MMSYSERR_NOERROR);
            ASSERT_EQ(service.OutClose(handle), midi::MMSYSERR_NOERROR);
            if (round == 0) {
                EXPECT_EQ(connections(), 0) << "the device stays connected after the close";
            }
        }
        ending.start();
    }
    EXPECT_LT(ending.elapsed(), 2000);  // nothing left to wait for
    EXPECT_EQ(connections(), 0);
}

// On a loaded machine the server's cycle is at times held up for a second or
// more. An output opened then waits the hold out instead of calling the server
// gone ("Can't open MIDI Out device." on a working device).
TEST_F(EndToEnd, AServerHeldUpForASecondIsWaitedOut) {
    auto device = StartDevice(1);
    midi::JackService service;
    const unsigned index = DeviceOutput(service);
    ASSERT_LT(index, service.OutGetNumDevs());
    jack->Pause(true);
    (void)service.OutGetNumDevs();  // sees the cycle at which the server stands
    WaitUntil([] { return false; }, 1300);
    std::thread resume([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        jack->Pause(false);
    });
    midi::MidiHandle handle = 0;
    const midi::MidiResult opened = service.OutOpen(&handle, index);
    resume.join();
    ASSERT_EQ(opened, midi::MMSYSERR_NOERROR) << "a server held up for 1.9 s was taken for a stopped one";
    EXPECT_EQ(service.OutClose(handle), midi::MMSYSERR_NOERROR);
}

// Last: it takes the server away.
// A server that stops answering (SIGSTOP) hangs nothing: a send fails within
// its bound, an updater whose window is closed mid-update ends within 5 s of
// the close, and a simulated device within a few seconds of SIGTERM. The server
// then goes on. The device answers each frame 20 ms late, so that the update
// (some 25 s of blocks) is surely under way when the server stops.
TEST_F(EndToEnd, AServerThatStopsAnsweringHangsNothing) {
    auto device = StartDevice(1, {"--delay", "20"});
    midi::JackService service;
    midi::MidiOutPort through(service);
    int32_t throughIndex = -1;
    char name[midi::kPortNameBufferSize];
    for (unsigned i = 0; i < through.GetDeviceCount(); ++i) {
        through.GetDeviceName(i, name);
        if (std::string(name) == "Midi Through:MIDI In") throughIndex = static_cast<int32_t>(i);
    }
    ASSERT_GE(throughIndex, 0);
    ASSERT_EQ(through.Open(throughIndex), 1);

    QProcess updater;
    testing_support::StartEndingWithParent(updater, kUpdater, {});
    const QString title = "^MERQ TRV-62 System v1.10 Updater$";
    const QString window = WaitForWindow(title);
    ASSERT_FALSE(window.isEmpty());
    // With no window manager a keystroke can reach the window before it has the
    // focus and be lost: Return again while no block has come (some 0.6 s after
    // a press that took; 10 s is far beyond it, before Execute loses the focus).
    bool writing = false;
    for (int attempt = 0; attempt < 3 && !writing; ++attempt) {
        QProcess::execute("xdotool", {"windowfocus", "--sync", window, "key", "Return"});
        writing = device->WaitForOutput("transfer: first write frame", 10000);
    }
    ASSERT_TRUE(writing) << "no block reached the device; it printed: " << device->Output().toStdString();
    WaitUntil([] { return false; }, 500);
    ASSERT_FALSE(device->Output().contains("update ended")) << "the update ended before the server stopped";

    jack->Pause(true);
    // Sends of this process: each returns within its bound, and once the
    // server's cycle has stood still for 3 s (1 s, then 2 s more of grace for a
    // server that is only held up) they fail; from then on at once.
    uint8_t frame[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    midi::MIDIHDR header;
    header.lpData = frame;
    header.dwBufferLength = sizeof frame;
    QElapsedTimer paused;
    paused.start();
    bool failed = false;
    for (int i = 0; i < 12 && !failed; ++i) {
        QElapsedTimer sending;
        sending.start();
        failed = through.SendLongMessage(&header) == 0;
        EXPECT_LT(sending.elapsed(), midi::kSendDoneTimeoutMs + 1000) << "send " << i;
        if (!failed) WaitUntil([] { return false; }, 700);
    }
    EXPECT_TRUE(failed) << "sends to a server stopped " << paused.elapsed() << " ms ago still went through";
    QElapsedTimer sending;
    sending.start();
    EXPECT_EQ(through.SendLongMessage(&header), 0) << "a send to a server that does not answer went through";
    EXPECT_LT(sending.elapsed(), 1000);

    // The updater's window is closed mid-update: the process ends within 5 s of
    // the close (timed from the Escape that closed it).
    QElapsedTimer closing;
    for (int attempt = 0; attempt < 5 && !Windows(title).isEmpty(); ++attempt) {
        closing.start();
        QProcess::execute("xdotool", {"windowfocus", "--sync", window, "key", "Escape"});
        WaitUntil([&] { return Windows(title).isEmpty() || updater.state() == QProcess::NotRunning; }, 1000);
    }
    ASSERT_TRUE(Windows(title).isEmpty() || updater.state() == QProcess::NotRunning) << "the window does not close";
    ASSERT_TRUE(WaitUntil([&] { return updater.state() == QProcess::NotRunning; }, 10000)) << "the updater hangs";
    EXPECT_LT(closing.elapsed(), 5000) << "the updater ended more than 5 s after its window closed";
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 0);
    std::printf("updater ended %.1f s after its window was closed\n", closing.elapsed() / 1000.0);

    QElapsedTimer stopping;
    stopping.start();
    EXPECT_TRUE(device->Terminate(8000)) << "the simulated device ignores SIGTERM";
    std::printf("simulated device ended %.1f s after SIGTERM\n", stopping.elapsed() / 1000.0);
    EXPECT_LT(stopping.elapsed(), 5000);

    jack->Pause(false);
}

// The server stops while the window sits idle with its ports open (after a
// version check). "Execute" closes both ports on the dialog thread, then opens
// them: it comes back within the longest hold of a server that runs, which an
// open waits out (JackWatch::kHoldMs, 7 s from when our process callback last
// ran), with "Can't open MIDI Out device.", and the window answers the next
// click at once. A watchdog lets the server go on should the click wait on it
// for good, so that the test ends.
TEST_F(EndToEnd, AnExecuteAfterTheServerStoppedWhileIdleShowsItsError) {
    auto device = StartDevice(1);
    midi::JackService service;
    auto dialog = OpenDialog(service, 1);
    QTest::mouseClick(dialog->Button(IDC_VERSION_CHECK), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 1 && !dialog->Core().Busy(); }, 60000));
    ASSERT_EQ(boxes.seen[0].text, "BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\t1.00 -> 1.10 ");

    WaitUntil([] { return false; }, 300);
    jack->Pause(true);
    WaitUntil([] { return false; }, 500);  // idle: nobody looks at the server
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!returned.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!returned.load()) {
            rescued = true;
            jack->Pause(false);
        }
    });
    QElapsedTimer pressed;
    pressed.start();
    QTest::mouseClick(dialog->Button(IDC_EXECUTE), Qt::LeftButton);  // returns once its box is answered
    const qint64 took = pressed.elapsed();
    returned = true;
    watchdog.join();
    EXPECT_FALSE(rescued.load()) << "Execute waited on the stopped server for good";
    EXPECT_LT(took, midi::JackWatch::kHoldMs + 1000) << "Execute held the window for " << took << " ms";
    std::printf("Execute on the stopped server returned after %lld ms\n", static_cast<long long>(took));
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].text, "Can't open MIDI Out device.");

    QElapsedTimer rescan;
    rescan.start();
    QTest::mouseClick(dialog->Button(IDC_RESCAN), Qt::LeftButton);
    EXPECT_LT(rescan.elapsed(), 1000) << "the window is slow to answer after the stop was found";
    EXPECT_EQ(dialog->ControlText(IDC_DEVICE_TEXT), "No device found.");
    jack->Pause(false);
}

TEST_F(EndToEnd, ServerGoneMidUpdateFailsCleanly) {
    auto device = StartDevice(1);
    midi::JackService service;
    auto dialog = OpenDialog(service, 1);
    ASSERT_TRUE(UpdateUnderWay(*dialog));
    jack->Kill();
    serverUp = false;
    ASSERT_TRUE(WaitUntil([&] { return !boxes.seen.empty() && !dialog->Core().Busy(); }, 90000));
    EXPECT_EQ(boxes.seen[0].text, "Time out error(4)");
    // Opening fails cleanly too.
    QTest::mouseClick(dialog->Button(IDC_EXECUTE), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 2; }, 10000));
    EXPECT_EQ(boxes.seen[1].text, "Can't open MIDI Out device.");
    QTest::mouseClick(dialog->Button(IDC_RESCAN), Qt::LeftButton);
    EXPECT_EQ(dialog->ControlText(IDC_DEVICE_TEXT), "No device found.");
    QElapsedTimer closing;
    closing.start();
    dialog.reset();
    EXPECT_LT(closing.elapsed(), 5000) << "closing hangs";
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunQtTests(argc, argv, "xcb", true); }
