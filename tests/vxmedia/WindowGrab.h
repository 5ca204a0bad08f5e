// The pixels of an X window, as a picture (kept apart from Picture.h: Xlib's names, such as
// Region, would clash with the tests' own).
#pragma once

#include "Picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vxtest {

// The window's pixels as they are on the X server now (24-bit TrueColor).
inline RgbImage grabWindow(Display* dpy, Window wnd)
{
    RgbImage img;
    XWindowAttributes attr;
    if (!XGetWindowAttributes(dpy, wnd, &attr))
        return img;
    XImage* x = XGetImage(dpy, wnd, 0, 0, static_cast<unsigned>(attr.width),
                          static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
    if (!x)
        return img;
    img.width = attr.width;
    img.height = attr.height;
    img.data.resize(static_cast<size_t>(img.width) * img.height * 3);
    for (int y = 0; y < img.height; ++y)
        for (int xx = 0; xx < img.width; ++xx) {
            unsigned long px = XGetPixel(x, xx, y);
            uint8_t* d = &img.data[(static_cast<size_t>(y) * img.width + xx) * 3];
            d[0] = static_cast<uint8_t>((px & x->red_mask) >> 16);
            d[1] = static_cast<uint8_t>((px & x->green_mask) >> 8);
            d[2] = static_cast<uint8_t>(px & x->blue_mask);
        }
    XDestroyImage(x);
    return img;
}

} // namespace vxtest
