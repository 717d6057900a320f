#pragma once

// Numbers of the dialogs, controls, strings, icon and images of the program.

#include "res/image_ids.h"

// Dialog templates.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_UPDATER_DIALOG = 103;
constexpr int IDR_MAINFRAME = 128;  // the application icon

// Controls of the main dialog.
constexpr int IDC_EXECUTE = 1;  // also the framework's OK command
constexpr int IDC_EXIT = 2;     // also the framework's Cancel command
constexpr int IDC_MIDI_IN_LIST = 1000;
constexpr int IDC_MIDI_OUT_LIST = 1001;
constexpr int IDC_PROGRESS = 1002;
constexpr int IDC_STATUS_TEXT = 1003;
constexpr int IDC_RESCAN = 1004;
constexpr int IDC_STEP_TEXT = 1006;
constexpr int IDC_VERSION_CHECK = 1007;
constexpr int IDC_DEVICE_TEXT = 1008;
// The About box: its OK button and its read-only edit.
constexpr int IDOK_ABOUT = 1;
constexpr int IDC_ABOUT_NAME = 1003;

// System-menu command of the About item.
constexpr int IDM_ABOUTBOX = 0x0010;

// String table.
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDS_TIMEOUT_1 = 102;
constexpr int IDS_TIMEOUT_2 = 103;
constexpr int IDS_TIMEOUT_3 = 104;
constexpr int IDS_ILLEGAL_DEVICE = 105;
constexpr int IDS_SET_UPDATE_MODE = 106;
constexpr int IDS_TRANSFER_ERROR = 107;
constexpr int IDS_UPDATE_COMPLETED = 108;
constexpr int IDS_IN_PROGRESS = 109;
constexpr int IDS_CANT_OPEN_MIDI_IN = 110;
constexpr int IDS_ERROR_CAPTION = 111;
constexpr int IDS_APP_TITLE = 112;
constexpr int IDS_CANT_OPEN_MIDI_OUT = 113;
constexpr int IDS_ERASING = 114;
constexpr int IDS_DATA_TRANSMIT = 115;
constexpr int IDS_ERASING_AT = 116;
constexpr int IDS_TIMEOUT_4 = 117;
constexpr int IDS_TIMEOUT_5 = 118;
constexpr int IDS_TIMEOUT_6 = 119;
