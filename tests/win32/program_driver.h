#pragma once
// Drives a real Windows program from a test, as a user would: starts it, finds
// its windows by caption, reads its controls, presses keys and buttons through
// the system's own message paths (the dialog manager turns a key into a command).
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace win32test {

// The number of a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

// A path relative to this test program's folder.
std::wstring BesideThisTest(const std::wstring& relative);
std::string Narrow(const std::wstring& text);
// Polls `done` every 20 ms for at most `ms` of real time.
bool WaitFor(const std::function<bool()>& done, int ms);

class Program {
public:
    // Starts `exe` in its own folder, with these variables added to the environment.
    explicit Program(const std::wstring& exe, const std::vector<std::pair<std::wstring, std::wstring>>& environment = {});
    ~Program();  // ends the program if it is still running
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The program's visible top-level window with exactly this caption.
    HWND WaitForWindow(const std::wstring& caption, int ms = 60000) const;
    bool WaitForExit(int ms, DWORD* exitCode);

private:
    PROCESS_INFORMATION m_process{};
};

std::wstring ControlText(HWND dialog, int id);
bool ControlEnabled(HWND dialog, int id);
// Brings the window to the front, as a click on it would (an X server without
// a window manager activates nothing by itself); true once it is active.
bool Activate(HWND window);
// The control of `window` that has the keyboard focus, or null.
HWND FocusedControl(HWND window);
// The key goes to the control of `window` that has the focus, or to the window
// itself when none of its controls has it.
void PressKey(HWND window, UINT key);
// As a mouse click on the button does.
void Click(HWND dialog, int id);
// Until the window is destroyed (a closed dialog is hidden first).
bool WaitUntilGone(HWND window, int ms = 10000);

// A temporary folder, removed with its files.
class Folder {
public:
    Folder();
    ~Folder();
    std::wstring Path(const std::wstring& name) const { return m_path + L"\\" + name; }
    bool Copy(const std::wstring& from, const std::wstring& name) const;

private:
    std::wstring m_path;
};

bool ReadWhole(const std::wstring& path, std::vector<uint8_t>* bytes);

}  // namespace win32test
