// The firmware images, embedded byte for byte into the executable by the
// assembler. The build passes the paths of the three files.
#include "res/embedded_images.h"

#include "res/resource_ids.h"

#define TRV_STR2(x) #x
#define TRV_STR(x) TRV_STR2(x)

// ELF goes back to the previous section; PE/COFF (Windows) has no such
// directive, and GCC names the section of everything it emits after this.
#ifdef _WIN32
#define TRV_DATA_SECTION ".section .rdata,\"dr\"\n"
#define TRV_BACK_SECTION ".text\n"
#else
#define TRV_DATA_SECTION ".section .rodata\n"
#define TRV_BACK_SECTION ".previous\n"
#endif

#define TRV_EMBED(symbol, path)                                  \
    asm(TRV_DATA_SECTION                                         \
        ".global " #symbol "_begin\n"                            \
        ".balign 16\n" #symbol "_begin:\n"                       \
        ".incbin \"" path "\"\n"                                 \
        ".global " #symbol "_end\n" #symbol "_end:\n"            \
        ".byte 0\n"                                              \
        TRV_BACK_SECTION)

TRV_EMBED(trv_image_142, TRV_STR(TRV_IMAGE_142_PATH));
TRV_EMBED(trv_image_143, TRV_STR(TRV_IMAGE_143_PATH));
TRV_EMBED(trv_image_144, TRV_STR(TRV_IMAGE_144_PATH));

extern "C" const uint8_t trv_image_142_begin[], trv_image_142_end[];
extern "C" const uint8_t trv_image_143_begin[], trv_image_143_end[];
extern "C" const uint8_t trv_image_144_begin[], trv_image_144_end[];

bool FindImage(int imageId, ImageView* view) {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    switch (imageId) {
        case IDR_IMAGE_BOOT: begin = trv_image_142_begin; end = trv_image_142_end; break;
        case IDR_IMAGE_MAIN: begin = trv_image_143_begin; end = trv_image_143_end; break;
        case IDR_IMAGE_SUB: begin = trv_image_144_begin; end = trv_image_144_end; break;
        default: return false;
    }
    view->data = begin;
    view->size = static_cast<uint32_t>(end - begin);
    return true;
}
