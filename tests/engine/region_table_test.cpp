/*
 * Checks the embedded images and the table of regions that an update erases and writes. The two
 * are tied together: an area's version is read from the image its write entry names, so changing
 * an image or the table changes the values expected here.
 */
#include "engine/region_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "res/embedded_images.h"

namespace {

TEST(Images, SizesVersionsAndTwins) {
    const std::pair<int, const char*> images[] = {{142, "1.00"}, {143, "1.10"}, {144, "1.10"}};
    for (auto [id, version] : images) {
        ImageView view;
        ASSERT_TRUE(FindImage(id, &view)) << id;
        EXPECT_EQ(view.size, 262144u);
        // The four version characters start 32 bytes before the end, at offset 262112 (0x3FFE0).
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data) + view.size - 32, 4), version);
    }
    ImageView main, sub;
    ASSERT_TRUE(FindImage(143, &main) && FindImage(144, &sub));
    EXPECT_EQ(std::memcmp(main.data, sub.data, main.size), 0);
    // Stand-in images carry bytes with bit 7 set, so the packing is exercised.
    EXPECT_GT(std::count_if(main.data, main.data + main.size, [](uint8_t b) { return b & 0x80; }), 100000);
    ImageView none;
    EXPECT_FALSE(FindImage(145, &none));
}

TEST(RegionTable, ThisRelease) {
    ASSERT_EQ(std::size(g_regions), 2u);
    // Erase and write cover the same range, 0x40000 to 0x7FFFF, with the erase first.
    EXPECT_EQ(g_regions[0].kind, RegionErase);
    EXPECT_EQ(g_regions[0].address, 0x40000);
    EXPECT_EQ(g_regions[0].size, 0x40000);
    EXPECT_EQ(g_regions[0].imageId, 0);
    EXPECT_EQ(g_regions[1].kind, RegionWrite);
    EXPECT_EQ(g_regions[1].address, 0x40000);
    EXPECT_EQ(g_regions[1].size, 0x40000);
    EXPECT_EQ(g_regions[1].imageId, 143);
}

TEST(ReadImageVersion, Cases) {
    char out[5];
    EXPECT_EQ(ReadImageVersion(AreaMain, out), 0);
    EXPECT_STREQ(out, "1.10");
    // The default table has no write entry for BOOT or SUB; that gives four blanks and still
    // returns 0.
    EXPECT_EQ(ReadImageVersion(AreaBoot, out), 0);
    EXPECT_STREQ(out, "    ");
    EXPECT_EQ(ReadImageVersion(AreaSub, out), 0);
    EXPECT_STREQ(out, "    ");

    std::memcpy(out, "abcd", 5);
    EXPECT_EQ(ReadImageVersion(3, out), -1);
    EXPECT_STREQ(out, "abcd") << "left untouched";

    // The entry's size of 0 does not matter: the version still comes from image 142.
    static constexpr ImageRegion bootTable[] = {{RegionWrite, 0, 0, 142}};
    EXPECT_EQ(ReadImageVersion(AreaBoot, out, bootTable), 0);
    EXPECT_STREQ(out, "1.00");
}

}  // namespace
