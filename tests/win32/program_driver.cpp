/*
 * Runs another program as a child process and works its windows from outside. Program owns the
 * process and finds its windows; the free functions then read controls and post input through the
 * window handle it returns. Posted input returns before the program has handled it, so a caller
 * polls for the effect, usually with WaitFor. Folder supplies a scratch directory for programs
 * that must run beside particular files.
 */
#include "tests/win32/program_driver.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace win32test {

std::wstring BesideThisTest(const std::wstring& relative) {
    wchar_t path[MAX_PATH];
    std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
    // The cut keeps the last separator: C:\t\bin\a.exe with ..\app\b.exe gives
    // C:\t\bin\..\app\b.exe.
    return self.substr(0, self.find_last_of(L"\\/") + 1) + relative;
}

std::string Narrow(const std::wstring& text) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Tested before the clock, so a wait of 0 ms still checks once.
        if (done()) return true;
        if (GetTickCount64() - start >= static_cast<ULONGLONG>(ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Program::Program(const std::wstring& exe, const std::vector<std::pair<std::wstring, std::wstring>>& environment) {
    // The additions go into this process's environment for the start only, so
    // that the child inherits them the ordinary way.
    std::vector<std::pair<std::wstring, std::wstring>> previous;
    for (const auto& [name, value] : environment) {
        wchar_t old[4096];
        const DWORD length = GetEnvironmentVariableW(name.c_str(), old, 4096);
        previous.emplace_back(name, length > 0 && length < 4096 ? std::wstring(old, length) : std::wstring());
        SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    const std::wstring folder = exe.substr(0, exe.find_last_of(L"\\/"));
    // Quoted so that a path with spaces stays one argument, and held in a string of its own
    // because CreateProcessW may write to the command line buffer.
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A failed start is not reported here. The process handle then stays null, WaitForExit returns
    // false at once and WaitForWindow returns null after its full time.
    CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                   &m_process);
    // An empty saved value stands for a variable that was not set; passing null deletes it again.
    for (const auto& [name, value] : previous) SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
}

Program::~Program() {
    if (m_process.hProcess == nullptr) return;
    if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_process.hProcess, 1);
        // Termination only begins with the call above. The wait lets the process release its
        // files, so a Folder declared before the Program can be removed after it.
        WaitForSingleObject(m_process.hProcess, 10000);
    }
    CloseHandle(m_process.hThread);
    CloseHandle(m_process.hProcess);
}

HWND Program::WaitForWindow(const std::wstring& caption, int ms) const {
    // EnumWindows takes a plain function pointer, so its lambda can capture nothing; the search
    // travels through the LPARAM instead.
    struct Search {
        DWORD process;
        const std::wstring* caption;
        HWND found;
    } search{m_process.dwProcessId, &caption, nullptr};
    WaitFor(
        [&] {
            EnumWindows(
                [](HWND window, LPARAM parameter) -> BOOL {
                    auto* s = reinterpret_cast<Search*>(parameter);
                    DWORD process = 0;
                    GetWindowThreadProcessId(window, &process);
                    if (process != s->process || !IsWindowVisible(window)) return TRUE;
                    wchar_t text[256] = {};
                    // For a top-level window of another process this reads the caption kept by the
                    // system and sends no message, so a busy program cannot block the search.
                    // Captions over 255 characters are cut and do not match.
                    GetWindowTextW(window, text, 256);
                    if (*s->caption != text) return TRUE;
                    s->found = window;
                    // Ends the enumeration, which makes EnumWindows itself return FALSE; hence the
                    // check of the found handle and not of that result.
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        },
        ms);
    return search.found;
}

bool Program::WaitForExit(int ms, DWORD* exitCode) {
    if (m_process.hProcess == nullptr) return false;
    if (WaitForSingleObject(m_process.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
    if (exitCode != nullptr) GetExitCodeProcess(m_process.hProcess, exitCode);
    return true;
}

std::wstring ControlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    // A marker that a test can tell from a control whose text is empty.
    if (control == nullptr) return L"<no control>";
    wchar_t text[1024] = {};
    DWORD_PTR copied = 0;
    // The text of another process's control comes by message, never from GetWindowText.
    SendMessageTimeoutW(control, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &copied);
    return std::wstring(text);
}

bool ControlEnabled(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    return control != nullptr && IsWindowEnabled(control);
}

namespace {
GUITHREADINFO ThreadInfo(HWND window) {
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread);
    return thread;
}
}  // namespace

bool Activate(HWND window) {
    SetForegroundWindow(window);
    return WaitFor([window] { return ThreadInfo(window).hwndActive == window; }, 5000);
}

HWND FocusedControl(HWND window) {
    const HWND focus = ThreadInfo(window).hwndFocus;
    // The thread's focus may lie in another of its windows, such as an open message box; that
    // counts as no focus here.
    return focus != nullptr && IsChild(window, focus) ? focus : nullptr;
}

void PressKey(HWND window, UINT key) {
    HWND target = FocusedControl(window);
    if (target == nullptr) target = window;
    const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
    // The low word is the repeat count 1, the scan code starts at bit 16, and bits 30 and 31 mark
    // a release. Return, scan code 0x1C, gives 0x001C0001 down and 0xC01C0001 up. Both are posted,
    // not sent, so that they pass through the program's message loop, where dialog keys are
    // translated.
    PostMessageW(target, WM_KEYDOWN, key, static_cast<LPARAM>(1 | (scan << 16)));
    PostMessageW(target, WM_KEYUP, key, static_cast<LPARAM>(1 | (scan << 16) | (3u << 30)));
}

// Posted because a sent click would not return while its handler keeps a modal box open.
void Click(HWND dialog, int id) { PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

bool WaitUntilGone(HWND window, int ms) {
    return WaitFor([window] { return !IsWindow(window); }, ms);
}

Folder::Folder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so none is added. The process id keeps test
    // programs running at the same time apart.
    m_path = std::wstring(temp) + L"trv-win32-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64());
    CreateDirectoryW(m_path.c_str(), nullptr);
}

Folder::~Folder() {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((m_path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW(Path(entry.cFileName).c_str());
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    // Succeeds only on an empty directory: a subfolder, or a file still in use, leaves it in
    // place. The search handle is closed first because it would keep the directory open.
    RemoveDirectoryW(m_path.c_str());
}

bool Folder::Copy(const std::wstring& from, const std::wstring& name) const {
    return CopyFileW(from.c_str(), Path(name).c_str(), FALSE) != 0;
}

bool ReadWhole(const std::wstring& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file counts as not read yet, so a caller can poll until there is content.
    return !bytes->empty();
}

}  // namespace win32test
