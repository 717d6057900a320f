#pragma once
#include <cstdint>

// A read-only view of an embedded firmware image, valid for the whole run.
struct ImageView {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// The image of that number ("BIN" 142, 143 or 144); false when the program
// carries no such image.
bool FindImage(int imageId, ImageView* view);
