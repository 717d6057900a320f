/*
 * Keeps the program's messages in one constant table, keyed by the numbers of res/resource_ids.h,
 * and turns those with placeholders into finished text. A message is looked up by number and,
 * where it holds %d or %X, can go through the formatter with matching arguments. The table is
 * never changed, so the returned pointers and span stay valid for the whole run.
 */
#include "res/strings.h"

#include <cstdarg>
#include <cstdio>

#include "res/resource_ids.h"

namespace {
constexpr StringEntry kStringTable[] = {
    {IDS_ABOUTBOX, "About MERQ TRV-62 Firmware Updater(&A)..."},
    {IDS_TIMEOUT_1, "Time out error(1)"},
    {IDS_TIMEOUT_2, "Time out error(2)"},
    {IDS_TIMEOUT_3, "Time out error(3)"},
    {IDS_ILLEGAL_DEVICE, "Illegal device connected."},
    {IDS_SET_UPDATE_MODE, "Please set the Version update mode."},
    {IDS_TRANSFER_ERROR, "Transfer error occurred."},
    {IDS_UPDATE_COMPLETED, "Version update completed."},
    {IDS_IN_PROGRESS, "In Progress."},
    {IDS_CANT_OPEN_MIDI_IN, "Can't open MIDI In device."},
    {IDS_ERROR_CAPTION, "Error"},
    {IDS_APP_TITLE, "MERQ TRV-62 Firmware Updater"},
    {IDS_CANT_OPEN_MIDI_OUT, "Can't open MIDI Out device."},
    {IDS_ERASING, "Erasing Flash memory."},
    {IDS_DATA_TRANSMIT, "Data transmit  %d / %d "},
    {IDS_ERASING_AT, "Erasing Flash memory 0x%X size %d"},
    {IDS_TIMEOUT_4, "Time out error(4)"},
    {IDS_TIMEOUT_5, "Time out error(5)"},
    {IDS_TIMEOUT_6, "Time out error(6)"},
};
}  // namespace

std::span<const StringEntry> StringTable() { return kStringTable; }

const char* LoadResString(int id) {
    for (const auto& entry : kStringTable) {
        if (entry.id == id) return entry.text;
    }
    return "";
}

std::string FormatText(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a 2000-character result is cut
    // to the 1023 that fit before the terminator. A negative value, a formatting failure, gives an
    // empty string.
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}
