#pragma once
#include <span>
#include <string>

// The string table: every message the program shows is taken from here by number.
// Returns the empty string for a number the table does not hold.
const char* LoadResString(int id);

struct StringEntry {
    int id;
    const char* text;
};
// The whole table, in number order (the resource compiler's input is made from it).
std::span<const StringEntry> StringTable();

// Fixed texts that are not in the string table.
namespace texts {
constexpr const char* kInstanceName = "MERQ TRV-62 System v1.10 Updater";
constexpr const char* kInstanceNameFormat = "MERQ TRV-62 System v1.10 Updater (%d)";
constexpr const char* kDeviceName = "MERQ TRV-62";
constexpr const char* kDeviceNameFormat = "%s (%d)";
constexpr const char* kDeviceFound = "Device found. \r\nReady for update.";
constexpr const char* kMultipleDevices = "Multiple devices found. \r\nConnect only one device.";
constexpr const char* kNoDevice = "No device found.";
constexpr const char* kVersionReportCaption = "Version Information";
constexpr const char* kVersionReportFormat = "BOOT:\t\t%s %s %s \nSUB: \t\t%s %s %s \nMAIN:\t\t%s %s %s ";
constexpr const char* kStepFormat = "%d/%d";
// In the status field while an operation waits, before its first frame, for the
// late answer to a request that the last operation gave up on.
constexpr const char* kWaitingForLateAnswer = "Waiting for the device's late answer...";
// In the status field while an update whose answers were in doubt waits for a
// quiet line before it starts over from the identity request.
constexpr const char* kStartingOver = "An answer was in doubt: starting over.";
constexpr const char* kTooManyInstancesFormat =
    "It is forbidden to launch more than %d instance of this application.";
constexpr const char* kAboutCaption = "About MERQ TRV-62 Firmware Updater";
constexpr const char* kCopyright = "Copyright (C) 2026 MERQ. All rights reserved.";
constexpr const char* kExecutableName = "Updater";
}  // namespace texts

// printf-style formatting into a std::string, for the table's formats.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
