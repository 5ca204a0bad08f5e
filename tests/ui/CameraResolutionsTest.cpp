// The camera window's resolution rule: 16:9 or 4:3 by camera name, preferred entry, exact
// aspect, area order, and which item a fill selects.
#include "CameraResolutions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Runs tables of camera names and resolution strings through CameraResolutions and compares the
// returned texts exactly. The sort table passes the answer of isWide to sortList, which fills a
// list and returns the recommended entry. The fill table goes through fill, which also weighs the
// saved text and whether the camera changed. Two smaller tests cover the label built by itemText
// and the numbers read by parse. The tests share no state, so they can run in any order.
struct SortCase
{
    const char* what;
    const char* camera;
    Names supported; // name order, as the camera map gives it
    // Compared element by element, so the order counts: smallest area first.
    Names list;
    // Empty when the camera supports nothing.
    const char* recommended;
};

TEST(CameraResolutions, ListAndRecommendationFollowTheCameraKind)
{
    // Name order and area order differ: 1024x576 (589824 pixels) comes first by name, yet 960x540
    // (518400) leads the result. The aspect must be exact: 320*3 equals 240*4, while 1280*3 = 3840
    // against 720*4 = 2880 drops that size for a 4:3 camera. 200x150 is 4:3 too and falls to the
    // width limit alone.
    const SortCase cases[] = {
        {"YY camera: 16:9, first preferred entry supported",
         "YY Camera",
         {"1280x720", "1920x1080", "640x360"},
         {"640x360", "1280x720", "1920x1080"},
         "1280x720"},
        {"KVY counts as 16:9, earliest preference wins",
         "Cam KVY-2",
         {"1024x576", "1280x720", "960x540"},
         {"960x540", "1024x576", "1280x720"},
         "960x540"},
        {"4:3 camera: wide sizes dropped, nothing preferred",
         "USB Camera",
         {"1280x720", "320x240"},
         {"320x240"},
         "320x240"},
        {"4:3 camera without any 4:3 size: the first supported alone",
         "USB Camera",
         {"1280x720", "1920x1080"},
         {"1280x720"},
         "1280x720"},
        {"width up to 299 dropped",
         "USB Camera",
         {"1600x1200", "200x150", "800x600"},
         {"800x600", "1600x1200"},
         "800x600"},
        {"lower-case yy is 4:3", "yy camera", {"1280x720", "640x480"}, {"640x480"}, "640x480"},
        {"no preferred entry: the largest kept",
         "YY Camera",
         {"1920x1080", "640x360"},
         {"640x360", "1920x1080"},
         "1920x1080"},
        {"unreadable and zero sizes skipped",
         "USB Camera",
         {"0x0", "abc", "640x480", "800x0"},
         {"640x480"},
         "640x480"},
        {"same area: the later name in name order stays",
         "USB Camera",
         {"1200x900", "1200x900 "},
         {"1200x900 "},
         "1200x900 "},
        {"no resolutions at all", "USB Camera", {}, {}, ""},
        {"huge sizes neither overflow nor pass",
         "YY Camera",
         {"2147483647x2147483647"},
         {"2147483647x2147483647"},
         "2147483647x2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh list for each row, so entries of an earlier row can't hide a missing one.
        Names list;
        const std::string recommended =
            CameraResolutions::sortList(CameraResolutions::isWide(c.camera), c.supported, list);
        EXPECT_EQ(list, c.list);
        EXPECT_EQ(recommended, c.recommended);
    }
}

struct FillCase
{
    const char* what;
    const char* camera;
    Names supported;
    // Empty stands for nothing saved.
    const char* saved;
    bool changed;
    // Index into the sorted items, not into supported: 1 is 1280x720 here, although supported[1]
    // is 1920x1080.
    int selected;
    // May differ from the selected item's text: a saved 800x600 that is not listed comes back
    // unchanged while item 0 is selected.
    const char* result;
};

TEST(CameraResolutions, FillSelectsSavedOrRecommended)
{
    const Names wide{"1280x720", "1920x1080", "640x360"};
    const FillCase cases[] = {
        {"first fill keeps the saved resolution", "YY Camera", wide, "1920x1080", false, 2,
         "1920x1080"},
        {"saved one no longer listed: first item, saved text returned", "YY Camera", wide,
         "800x600", false, 0, "800x600"},
        {"nothing saved", "YY Camera", wide, "", false, 0, ""},
        {"camera changed: the recommended one", "YY Camera", wide, "", true, 1, "1280x720"},
        {"camera changed, saved ignored", "YY Camera", wide, "1920x1080", true, 1, "1280x720"},
        {"camera changed without resolutions: nothing to apply", "YY Camera", {}, "", true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto items = CameraResolutions::fill(c.camera, c.supported, c.saved, c.changed);
        // The row without resolutions also expects 0, so this index alone doesn't prove that an
        // item exists.
        EXPECT_EQ(items.selected, c.selected);
        EXPECT_EQ(items.result, c.result);
    }
}

TEST(CameraResolutions, OnlyTheRecommendedItemIsMarked)
{
    // With nothing saved and no camera change item 0 is selected, yet the mark belongs on item 1:
    // it follows the recommendation, not the selection.
    const auto items =
        CameraResolutions::fill("YY Camera", {"1280x720", "1920x1080", "640x360"}, "", false);
    Names texts;
    for (const auto& name : items.names)
        texts.push_back(CameraResolutions::itemText(name, items.recommended));
    EXPECT_EQ(texts, (Names{"640x360", "1280x720(推荐)", "1920x1080"}));
}

TEST(CameraResolutions, ParseReadsLikeScanf)
{
    const struct
    {
        const char* text;
        int w, h;
    } cases[] = {{"1280x720", 1280, 720}, {"640x", 640, 0}, {"x480", 0, 0}, {"", 0, 0}};
    for (const auto& c : cases) {
        // Starting at -1 shows that parse writes both values even when it reads nothing. "x480"
        // fails at the width, so its 480 is never reached and both become 0.
        int w = -1, h = -1;
        CameraResolutions::parse(c.text, w, h);
        EXPECT_EQ(w, c.w) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
    }
}

} // namespace
