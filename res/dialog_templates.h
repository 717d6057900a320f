#pragma once
#include <cstdint>
#include <span>

// The dialog templates: every control with its number, kind, text, position and
// size in dialog units, and the styles that matter. Each platform's dialog layer
// builds its windows from these.

enum class ControlKind { PushButton, DropDownList, ProgressBar, Edit, Icon, Static };

namespace style {
constexpr uint32_t kDefaultButton = 1u << 0;
constexpr uint32_t kHidden = 1u << 1;
constexpr uint32_t kReadOnly = 1u << 2;
constexpr uint32_t kNoBorder = 1u << 3;
constexpr uint32_t kMultiline = 1u << 4;
constexpr uint32_t kBorder = 1u << 5;
constexpr uint32_t kStaticEdge = 1u << 6;
constexpr uint32_t kAutoHScroll = 1u << 7;
constexpr uint32_t kVScroll = 1u << 8;
constexpr uint32_t kWantReturn = 1u << 9;
}  // namespace style

struct ControlTemplate {
    int id;  // -1 for controls without a number
    ControlKind kind;
    const char* text;
    int x, y, w, h;
    uint32_t styles;
    int resource = 0;  // icon number of an icon control
};

struct DialogTemplate {
    int id;
    int w, h;
    const char* fontFamily;
    int fontPointSize;
    const char* caption;
    std::span<const ControlTemplate> controls;  // in template (tab) order
};

const DialogTemplate& MainDialogTemplate();   // 103
const DialogTemplate& AboutDialogTemplate();  // 100
