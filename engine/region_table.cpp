#include "engine/region_table.h"

#include <cstring>

#include "res/embedded_images.h"
#include "res/image_ids.h"

int AreaImage(int area) {
    switch (area) {
        case AreaBoot: return IDR_IMAGE_BOOT;
        case AreaSub: return IDR_IMAGE_SUB;
        case AreaMain: return IDR_IMAGE_MAIN;
        default: return 0;
    }
}

uint32_t AreaVersionAddress(int area) {
    switch (area) {
        case AreaBoot: return kBootVersionAddress;
        case AreaSub: return kSubVersionAddress;
        case AreaMain: return kMainVersionAddress;
        default: return 0;
    }
}

const char* AreaLabel(int area) {
    switch (area) {
        case AreaBoot: return "BOOT";
        case AreaSub: return "SUB";
        case AreaMain: return "MAIN";
        default: return "";
    }
}

int ReadImageVersion(int area, char* out, RegionTable table) {
    const int imageId = AreaImage(area);
    // Leaving here also keeps an unknown area from matching the 0 that erase rows carry as
    // imageId.
    if (imageId == 0) return -1;
    bool named = false;
    for (const auto& row : table) {
        if (row.imageId == imageId) {
            named = true;
            break;
        }
    }
    ImageView image;
    // Four spaces with 0 mean that no row writes this image; with -1, a row names it but it is
    // missing or shorter than 32 bytes.
    if (!named || !FindImage(imageId, &image) || image.size < kVersionFieldFromEnd) {
        std::memcpy(out, "    ", 5);
        return named ? -1 : 0;
    }
    // In an image of 0x40000 bytes the field starts at 0x3FFE0; written at 0x40000, it lands on
    // 0x7FFE0, the MAIN address.
    std::memcpy(out, image.data + image.size - kVersionFieldFromEnd, 4);
    out[4] = '\0';
    return 0;
}
