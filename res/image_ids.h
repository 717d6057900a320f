#pragma once

// Numbers of the embedded firmware images (resource type "BIN"): all that the
// engine needs of the program's resources.
constexpr int IDR_IMAGE_BOOT = 142;
constexpr int IDR_IMAGE_MAIN = 143;
constexpr int IDR_IMAGE_SUB = 144;
