/*
 * Keeps the layouts of the two dialogs as constant tables and hands them out by reference. Each
 * template only views its control array through a span, so the arrays need static storage. Both
 * live for the whole run, and callers may keep the references.
 */
#include "res/dialog_templates.h"

#include "res/resource_ids.h"
#include "res/strings.h"

namespace {
using namespace style;

// The two lists share one rectangle and both start hidden, so showing both at once would overlap
// them. Their height of 115 covers the opened list.
constexpr ControlTemplate kMainControls[] = {
    {IDC_EXECUTE, ControlKind::PushButton, "Execute", 119, 118, 50, 16, kDefaultButton},
    {IDC_EXIT, ControlKind::PushButton, "Exit", 182, 118, 50, 16, 0},
    {IDC_MIDI_IN_LIST, ControlKind::DropDownList, "", 7, 7, 225, 115, kHidden | kVScroll},
    {IDC_MIDI_OUT_LIST, ControlKind::DropDownList, "", 7, 7, 225, 115, kHidden | kVScroll},
    {IDC_PROGRESS, ControlKind::ProgressBar, "", 7, 93, 225, 14, kBorder},
    {IDC_STATUS_TEXT, ControlKind::Edit, "", 12, 77, 220, 12, kReadOnly | kNoBorder | kAutoHScroll},
    {IDC_RESCAN, ControlKind::PushButton, "Rescan Device", 145, 42, 87, 16, kDefaultButton | kStaticEdge},
    {IDC_STEP_TEXT, ControlKind::Edit, "", 12, 65, 29, 12, kReadOnly | kNoBorder | kAutoHScroll},
    {IDC_VERSION_CHECK, ControlKind::PushButton, "Version Check", 47, 118, 57, 15, 0},
    {IDC_DEVICE_TEXT, ControlKind::Edit, "", 7, 14, 225, 26, kReadOnly | kNoBorder | kMultiline | kWantReturn},
};

constexpr ControlTemplate kAboutControls[] = {
    {-1, ControlKind::Icon, "", 11, 17, 20, 20, 0, IDR_MAINFRAME},
    {-1, ControlKind::Static, texts::kCopyright, 40, 45, 188, 8, 0},
    {IDOK_ABOUT, ControlKind::PushButton, "OK", 178, 6, 50, 16, kDefaultButton},
    {IDC_ABOUT_NAME, ControlKind::Edit, "", 39, 19, 134, 14, kReadOnly | kNoBorder | kAutoHScroll},
};

// Dialog units follow the font, so another font or point size rescales every control.
const DialogTemplate kMain{IDD_UPDATER_DIALOG, 239, 141, "MS UI Gothic", 9, "", kMainControls};
const DialogTemplate kAbout{IDD_ABOUTBOX, 235, 60, "MS UI Gothic", 9, texts::kAboutCaption, kAboutControls};
}  // namespace

const DialogTemplate& MainDialogTemplate() { return kMain; }
const DialogTemplate& AboutDialogTemplate() { return kAbout; }
