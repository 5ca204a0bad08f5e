// The preview drawn into a native X window.
#include <gtest/gtest.h>

#include "MediaFixture.h"
#include "Picture.h"
#include "WindowGrab.h"
#include "TestSources.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

using namespace vxtest;

namespace {

// vxmedia started with a 640 x 360 native window of the test's X server as its preview, over a
// 1280 x 720 scene.
class VxMediaPreview : public ::testing::Test
{
protected:
    void SetUp() override
    {
        writeFile(media.config + "/basic.json", basicJson(1280, 720, 30, 1800));
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        wnd = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 360, 0, 0, 0);
        XMapWindow(dpy, wnd);
        XSync(dpy, False);
        ASSERT_EQ(media.init(reinterpret_cast<void*>(wnd)), 1);
    }
    void TearDown() override
    {
        if (dpy) {
            XDestroyWindow(dpy, wnd);
            XCloseDisplay(dpy);
        }
    }

    MediaEnv media;
    Display* dpy = nullptr;
    Window wnd = 0;
};

} // namespace

// With a native window the preview is drawn into it, fitted, and follows the window's size.
TEST_F(VxMediaPreview, DrawsIntoTheGivenWindowAndFollowsItsSize)
{
    EXPECT_FLOAT_EQ(core_get_preview_wnd_scale(), 0.5f);
    ASSERT_EQ(core_create_new_source("color_source", "fill", 1), 0);
    core_set_source_settings("fill", "{\"width\":1280,\"height\":720,\"color\":4278190335}",
                             ""); // red
    core_sceneitem_set_info("fill", VXMEDIA_LAYOUT_FIT);

    // The centre of the window turns red once frames are drawn.
    unsigned long pixel = 0;
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        XImage* img = XGetImage(dpy, wnd, 320, 180, 1, 1, AllPlanes, ZPixmap);
        if (img) {
            pixel = XGetPixel(img, 0, 0);
            XDestroyImage(img);
        }
        if ((pixel & 0xffffff) == 0xff0000)
            break;
    }
    EXPECT_EQ(pixel & 0xffffff, 0xff0000u);

    XResizeWindow(dpy, wnd, 320, 180);
    XSync(dpy, False);
    float scale = 0;
    for (int i = 0; i < 500 && scale != 0.25f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        scale = core_get_preview_wnd_scale();
    }
    EXPECT_FLOAT_EQ(scale, 0.25f);
}

// What the host sees: the preview window shows the scene's colours at their places, fitted into
// the window (scaled down, centred, the rest of the window in the preview's dark grey).
TEST_F(VxMediaPreview, WindowShowsTheSceneColoursAtTheirPlaces)
{
    KnownScene scene(1280, 720);
    ASSERT_TRUE(scene.create());
    TestCamera::registerType();
    ASSERT_TRUE(addTestCamera(scene, "camera", 720, 260, 320, 180));

    // Half size, filling the window.
    std::string bad = "no picture";
    RgbImage img;
    for (int i = 0; i < 500 && !bad.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        img = grabWindow(dpy, wnd);
        bad = img.width ? scene.mismatches(img, 0.5, 8) : "no picture";
    }
    const std::string shots = env("VX_TEST_PICTURES");
    if (!shots.empty())
        img.savePng(shots + "/preview-640x360.png");
    EXPECT_EQ(bad, "");

    // A taller window: the picture keeps its shape, centred with bands above and below.
    XResizeWindow(dpy, wnd, 640, 480);
    XSync(dpy, False);
    const Rgb band{0x20, 0x20, 0x20};
    bad = "no picture";
    for (int i = 0; i < 500 && !bad.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        img = grabWindow(dpy, wnd);
        if (img.height != 480)
            continue;
        bad = scene.mismatches(img, 0.5, 8, 0, 60);
        for (int y : {10, 470})
            if (!near(img.at(320, y), band, 8))
                bad += "band at 320," + std::to_string(y) + " is " + describe(img.at(320, y));
    }
    if (!shots.empty())
        img.savePng(shots + "/preview-640x480.png");
    EXPECT_EQ(bad, "");
}
