#pragma once
#include <cstdint>
#include <span>

// What an update does to the device's flash, row by row, and the version fields
// of the embedded images.

enum RegionKind : int32_t { RegionErase = 1, RegionWrite = 2 };

struct ImageRegion {
    int32_t kind;     // RegionErase, RegionWrite; any other value does nothing
    int32_t address;  // first device flash address of the range
    int32_t size;     // bytes; for a write, 0 means the image's own size
    int32_t imageId;  // image a write row writes; 0 in an erase row
};

using RegionTable = std::span<const ImageRegion>;

// This release rewrites only the MAIN area.
inline constexpr ImageRegion g_regions[] = {
    {RegionErase, 0x40000, 0x40000, 0},
    {RegionWrite, 0x40000, 0x40000, 143},
};

enum FlashArea : int { AreaBoot = 0, AreaSub = 1, AreaMain = 2 };

constexpr uint32_t kVersionFieldFromEnd = 32;  // an image's version lies at size - 32
constexpr uint32_t kBootVersionAddress = 0x3FFE0;
constexpr uint32_t kSubVersionAddress = 0xBFFE0;
constexpr uint32_t kMainVersionAddress = 0x7FFE0;

// Image number of an area (142, 144, 143), or 0 for no such area.
int AreaImage(int area);
// Device address of an area's version field, or 0 for no such area.
uint32_t AreaVersionAddress(int area);
// Label of the area in the version report.
const char* AreaLabel(int area);

// Four characters and a zero into `out` (at least 5 bytes): the version of the
// image an update writes into the area, or four spaces when no row of the table
// names that image. -1 for an unknown area (out untouched) or a missing image.
int ReadImageVersion(int area, char* out, RegionTable table = g_regions);
