// The real Updater.exe, run as a user runs it (under Wine on an X server in
// CI): its window, its resources, its keyboard, its copies, and a whole update
// and version check on the stand-in MIDI library with the simulated device.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/access_texts.h"
#include "app/instance_number.h"
#include "res/dialog_templates.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"
// After our headers: the system's defines names of ours as macros.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include "platform/win32/wide_text.h"
#include "tests/win32/program_driver.h"

namespace {

using platform::WideFromUtf8;
using win32test::Program;

const std::wstring kCaption = WideFromUtf8(texts::kInstanceName);

class UpdaterWindow : public ::testing::Test {
protected:
    static std::wstring Exe() { return win32test::BesideThisTest(L"..\\app\\Updater.exe"); }
};

TEST_F(UpdaterWindow, OpensWithItsCaptionAndWithoutPortsFindsNoDevice) {
    Program updater(Exe());
    HWND dialog = updater.WaitForWindow(kCaption);
    ASSERT_NE(dialog, nullptr) << "no window captioned \"" << texts::kInstanceName << "\"";
    EXPECT_EQ(win32test::ControlText(dialog, IDC_DEVICE_TEXT), WideFromUtf8(texts::kNoDevice));
    // Wine's own MIDI library has no ports here: the port-list rule applies.
    EXPECT_FALSE(win32test::ControlEnabled(dialog, IDC_EXECUTE));
    EXPECT_FALSE(win32test::ControlEnabled(dialog, IDC_VERSION_CHECK));
    EXPECT_TRUE(win32test::ControlEnabled(dialog, IDC_RESCAN));
    EXPECT_TRUE(win32test::ControlEnabled(dialog, IDC_EXIT));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_MIDI_OUT_LIST)));
    // (The window's icon cannot be asked for from another process under Wine;
    // the resources test loads it.)
    const LONG style = GetWindowLongW(dialog, GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW);
}

TEST_F(UpdaterWindow, AboutComesFromTheSystemMenuAndEscapeClosesBothWindows) {
    Program updater(Exe());
    HWND dialog = updater.WaitForWindow(kCaption);
    ASSERT_NE(dialog, nullptr);
    // What the system menu's About item sends.
    PostMessageW(dialog, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    HWND about = updater.WaitForWindow(WideFromUtf8(texts::kAboutCaption));
    ASSERT_NE(about, nullptr) << "no About box";
    EXPECT_EQ(win32test::ControlText(about, IDC_ABOUT_NAME), kCaption);  // never with the number
    win32test::PressKey(about, VK_ESCAPE);
    EXPECT_TRUE(win32test::WaitUntilGone(about)) << "Escape left the About box open";
    ASSERT_TRUE(IsWindow(dialog));

    win32test::PressKey(dialog, VK_ESCAPE);
    DWORD exitCode = 1;
    EXPECT_TRUE(updater.WaitForExit(10000, &exitCode)) << "Escape did not end the program";
    EXPECT_EQ(exitCode, 0u);
}

TEST_F(UpdaterWindow, ReturnWithExecuteDisabledStartsNothing) {
    Program updater(Exe());
    HWND dialog = updater.WaitForWindow(kCaption);
    ASSERT_NE(dialog, nullptr);
    ASSERT_FALSE(win32test::ControlEnabled(dialog, IDC_EXECUTE));
    // With the focus on no button, the dialog manager turns Return into OK,
    // Execute's own number.
    PostMessageW(dialog, WM_KEYDOWN, VK_RETURN, 1);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_EXECUTE, BN_CLICKED), 0);
    Sleep(1000);
    EXPECT_EQ(win32test::ControlText(dialog, IDC_STEP_TEXT), L"") << "a disabled Execute started an update";
    EXPECT_EQ(updater.WaitForWindow(WideFromUtf8(LoadResString(IDS_ERROR_CAPTION)), 500), nullptr)
        << "a disabled Execute raised a box";
}

TEST_F(UpdaterWindow, ThreeCopiesTakeNumbersOneTwoThree) {
    std::vector<std::unique_ptr<Program>> copies;
    for (int n = 1; n <= 3; ++n) {
        copies.push_back(std::make_unique<Program>(Exe()));
        // Each copy is started once the one before holds its number.
        EXPECT_NE(copies.back()->WaitForWindow(WideFromUtf8(InstanceName(n).c_str())), nullptr)
            << "copy " << n << " did not take number " << n;
    }
}

TEST_F(UpdaterWindow, TheTwentyFirstCopyIsRefusedWithABox) {
    // This test holds all twenty numbers, as twenty running copies would.
    std::vector<HANDLE> held;
    for (int n = 1; n <= kMaxInstances; ++n) held.push_back(CreateMutexA(nullptr, TRUE, InstanceName(n).c_str()));
    Program updater(Exe());
    HWND box = updater.WaitForWindow(L"Updater");
    ASSERT_NE(box, nullptr) << "no refusal box";
    std::wstring text;
    win32test::WaitFor([&] { return !(text = win32test::ControlText(box, win32test::kMessageBoxTextId)).empty(); },
                       10000);
    EXPECT_EQ(text, WideFromUtf8(FormatText(texts::kTooManyInstancesFormat, kMaxInstances).c_str()));
    win32test::PressKey(box, VK_RETURN);
    DWORD exitCode = 1;
    EXPECT_TRUE(updater.WaitForExit(10000, &exitCode));
    for (HANDLE h : held) CloseHandle(h);
}

TEST_F(UpdaterWindow, ResourcesAreTheOneSourceOfTemplatesAndStrings) {
    HMODULE exe = LoadLibraryExW(Exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    for (const StringEntry& entry : StringTable()) {
        wchar_t text[256] = {};
        LoadStringW(exe, static_cast<UINT>(entry.id), text, 256);
        EXPECT_EQ(std::wstring(text), WideFromUtf8(entry.text)) << "string " << entry.id;
    }
    for (int id : {IDD_UPDATER_DIALOG, IDD_ABOUTBOX}) {
        EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5)), nullptr) << "dialog " << id;
    }
    EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(IDR_MAINFRAME), MAKEINTRESOURCEW(14)), nullptr) << "icon 128";
    HMODULE images = LoadLibraryExW(Exe().c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    for (int size : {16, 32, 48}) {
        HANDLE icon = LoadImageW(images, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, size, size, 0);
        EXPECT_NE(icon, nullptr) << "icon 128 at " << size << " pixels";
        if (icon != nullptr) DestroyIcon(static_cast<HICON>(icon));
    }
    FreeLibrary(images);
    EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)), nullptr) << "version information";
    HRSRC manifest = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    const std::string text(static_cast<const char*>(LockResource(LoadResource(exe, manifest))),
                           SizeofResource(exe, manifest));
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(text.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(text.find(">true</dpiAware>"), std::string::npos);
    FreeLibrary(exe);
}

// The status field holds one line: each text the window puts there fits it
// whole, in the font the window's own template gives it (the tooltip has the rest).
TEST_F(UpdaterWindow, EachStatusTextFitsTheStatusField) {
    INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&classes));
    HMODULE exe = LoadLibraryExW(Exe().c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr);
    HWND dialog = CreateDialogParamW(exe, MAKEINTRESOURCEW(IDD_UPDATER_DIALOG), nullptr,
                                     [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    ASSERT_NE(dialog, nullptr);
    HWND field = GetDlgItem(dialog, IDC_STATUS_TEXT);
    RECT room{};
    SendMessageW(field, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room));
    HDC dc = GetDC(field);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(field, WM_GETFONT, 0, 0)));
    char transmit[64];
    std::snprintf(transmit, sizeof transmit, LoadResString(IDS_DATA_TRANSMIT), 262144 - 256, 262144);
    for (const char* text : {access_texts::kLoneOutputShort, access_texts::kMidiAccessDeniedShort,
                             access_texts::kSequencerFullShort,
                             LoadResString(IDS_UPDATE_COMPLETED), LoadResString(IDS_ERASING),
                             static_cast<const char*>(transmit), texts::kWaitingForLateAnswer, texts::kStartingOver}) {
        const std::wstring wide = WideFromUtf8(text);
        SIZE size{};
        ASSERT_TRUE(GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size));
        EXPECT_LE(size.cx, room.right - room.left) << "\"" << text << "\" needs " << size.cx << " px, the field has "
                                                   << room.right - room.left << " px";
    }
    SelectObject(dc, old);
    ReleaseDC(field, dc);
    DestroyWindow(dialog);
    FreeLibrary(exe);
}

// The device's port as the only output: the status field says why it is not
// used, and a tooltip over the field says what to do.
TEST_F(UpdaterWindow, TheLoneOutputReasonHasATooltip) {
    win32test::Folder folder;
    ASSERT_TRUE(folder.Copy(Exe(), L"Updater.exe"));
    ASSERT_TRUE(folder.Copy(win32test::BesideThisTest(L"winmm.dll"), L"winmm.dll"));
    Program updater(folder.Path(L"Updater.exe"), {{L"TRV_STANDIN_DEVICE", L"MERQ TRV-62"}, {L"TRV_STANDIN_ALONE", L"1"}});
    HWND dialog = updater.WaitForWindow(kCaption);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(win32test::WaitFor(
        [&] { return win32test::ControlText(dialog, IDC_STATUS_TEXT) == WideFromUtf8(access_texts::kLoneOutputShort); },
        10000));
    EXPECT_FALSE(win32test::ControlEnabled(dialog, IDC_EXECUTE));
    struct Search {
        HWND owner;
        HWND toolTip = nullptr;
    } search{dialog};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* search = reinterpret_cast<Search*>(parameter);
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (std::wstring(name) == TOOLTIPS_CLASSW && GetWindow(window, GW_OWNER) == search->owner) {
                search->toolTip = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    ASSERT_NE(search.toolTip, nullptr) << "the window has no tooltip";
    EXPECT_EQ(SendMessageW(search.toolTip, TTM_GETTOOLCOUNT, 0, 0), 1) << "one tool: the status field";
    win32test::PressKey(dialog, VK_ESCAPE);
    EXPECT_TRUE(updater.WaitForExit(10000, nullptr));
}

// The stand-in MIDI library (tests only) carries the simulated device, as a
// USB MIDI driver would carry the hardware.
TEST_F(UpdaterWindow, ReturnUpdatesTheDeviceAndVersionCheckReportsOverTheStandIn) {
    win32test::Folder folder;
    ASSERT_TRUE(folder.Copy(Exe(), L"Updater.exe"));
    ASSERT_TRUE(folder.Copy(win32test::BesideThisTest(L"winmm.dll"), L"winmm.dll"));
    const std::wstring dump = folder.Path(L"main.bin");
    // (WINEDLLOVERRIDES=winmm=n,b comes from the test's own environment.)
    Program updater(folder.Path(L"Updater.exe"), {{L"TRV_STANDIN_DEVICE", L"MERQ TRV-62"}, {L"TRV_STANDIN_DUMP", dump}});
    HWND dialog = updater.WaitForWindow(kCaption);
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(win32test::ControlText(dialog, IDC_DEVICE_TEXT), WideFromUtf8(texts::kDeviceFound));
    ASSERT_TRUE(win32test::ControlEnabled(dialog, IDC_EXECUTE));

    // The window opens with the focus on its first control, "Execute": Return presses it.
    ASSERT_TRUE(win32test::Activate(dialog));
    ASSERT_EQ(win32test::FocusedControl(dialog), GetDlgItem(dialog, IDC_EXECUTE));
    win32test::PressKey(dialog, VK_RETURN);
    const std::wstring completed = WideFromUtf8(LoadResString(IDS_UPDATE_COMPLETED));
    ASSERT_TRUE(win32test::WaitFor(
        [&] {
            return win32test::ControlText(dialog, IDC_STATUS_TEXT) == completed ||
                   updater.WaitForWindow(WideFromUtf8(LoadResString(IDS_ERROR_CAPTION)), 0) != nullptr;
        },
        240000));
    ASSERT_EQ(win32test::ControlText(dialog, IDC_STATUS_TEXT), completed)
        << "step \"" << win32test::Narrow(win32test::ControlText(dialog, IDC_STEP_TEXT)) << "\"";
    // The status and the controls' end state come in one step, but this process
    // reads them one at a time: the controls may not be read with the status.
    EXPECT_TRUE(win32test::WaitFor(
        [&] {
            return !win32test::ControlEnabled(dialog, IDC_EXECUTE) && win32test::ControlEnabled(dialog, IDC_RESCAN);
        },
        10000))
        << "\"Execute\" still enabled or \"Rescan Device\" still disabled after the update";
    ImageView image;
    ASSERT_TRUE(FindImage(IDR_IMAGE_MAIN, &image));
    std::vector<uint8_t> main;
    ASSERT_TRUE(win32test::WaitFor([&] { return win32test::ReadWhole(dump, &main); }, 10000));
    ASSERT_GE(main.size(), image.size);
    EXPECT_TRUE(std::equal(image.data, image.data + image.size, main.begin())) << "MAIN differs from the image";

    // A new scan enables "Version Check" again; its report names the versions.
    win32test::Click(dialog, IDC_RESCAN);
    ASSERT_TRUE(win32test::WaitFor([&] { return win32test::ControlEnabled(dialog, IDC_VERSION_CHECK); }, 10000));
    win32test::Click(dialog, IDC_VERSION_CHECK);
    HWND report = updater.WaitForWindow(WideFromUtf8(texts::kVersionReportCaption));
    ASSERT_NE(report, nullptr) << "no version report";
    std::string text;
    win32test::WaitFor(
        [&] { return !(text = win32test::Narrow(win32test::ControlText(report, win32test::kMessageBoxTextId))).empty(); },
        10000);
    EXPECT_NE(text.find("MAIN:"), std::string::npos) << text;
    EXPECT_NE(text.find("1.10"), std::string::npos) << text;
    win32test::PressKey(report, VK_RETURN);
    EXPECT_TRUE(win32test::WaitUntilGone(report));

    win32test::PressKey(dialog, VK_ESCAPE);
    EXPECT_TRUE(updater.WaitForExit(10000, nullptr));
    // The device judged every frame of the update and the check against its exchange.
    std::vector<uint8_t> violations;
    if (win32test::ReadWhole(dump + L".violations", &violations))
        ADD_FAILURE() << "exchange violations:\n" << std::string(violations.begin(), violations.end());
}

}  // namespace
