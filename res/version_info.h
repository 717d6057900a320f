#pragma once

// Version information of the executable.
namespace versioninfo {
constexpr const char* kFileVersion = "1.0.0.0";
constexpr const char* kProductVersion = "1.0.0.0";
constexpr const char* kFileDescription = "Updater";
constexpr const char* kInternalName = "Updater.exe";
constexpr const char* kProductName = "MERQ TRV-62";
constexpr const char* kCompanyName = "MERQ";
constexpr const char* kLegalCopyright = "Copyright (C) 2026 MERQ";
}  // namespace versioninfo
