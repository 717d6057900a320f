#include "app/application.h"

#include <string>

#include "app/win32/main_dialog.h"
#include "platform/exit_watchdog.h"
#include "res/strings.h"
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on
#include "platform/win32/wide_text.h"

DI2rUriziruRiz theApp;

namespace {
// The executable's name without folder and extension, as the refusal box's caption.
std::wstring ApplicationName() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, length);
    if (const size_t slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
    if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos) name.erase(dot);
    return name.empty() ? platform::WideFromUtf8(texts::kExecutableName) : name;
}
}  // namespace

// Windows has no MIDI system that refuses one user or runs out of clients:
// `midiProblem` is not asked.
int DI2rUriziruRiz::Run(int /*argc*/, char** /*argv*/, ServiceFactory makeService,
                        MidiProblemCheck /*midiProblem*/) {
    m_makeService = std::move(makeService);
    // The progress bar's and the tooltip's classes, in the version the manifest asks for.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                  ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    InitInstance();
    return 0;
}

bool DI2rUriziruRiz::InitInstance() {
    m_instance = ReserveInstanceNumber(m_hMutex);
    if (m_instance == 0) {
        MessageBoxW(nullptr, platform::WideFromUtf8(FormatText(texts::kTooManyInstancesFormat, kMaxInstances).c_str()).c_str(),
                    ApplicationName().c_str(), MB_ICONWARNING | MB_OK);
        return false;
    }
    std::unique_ptr<midi::MidiService> service = m_makeService();
    {
        CK2vUpdatorDlg dialog(*service, m_instance);
        // Closing ends the program within a few seconds, even when a driver
        // no longer answers a close.
        dialog.SetClosingHook([] { platform::EndProcessWithin(kTeardownLimitMs); });
        dialog.DoModal();
    }
    // The named mutex stays held until the process ends.
    return false;
}
