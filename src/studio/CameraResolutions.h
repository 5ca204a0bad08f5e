#pragma once

#include <string>
#include <vector>

// The camera window's rule for capture resolutions, apart from its widgets: a camera whose name
// carries "YY" or "KVY" is offered the 16:9 resolutions it supports, any other camera the 4:3
// ones, by ascending area; one of them is the recommended resolution.
class CameraResolutions
{
public:
    // Width and height read like "%dx%d"; 0 where the text gives none.
    static void parse(const std::string& name, int& width, int& height);

    // 16:9 for names containing "YY" or "KVY" (case-sensitive), 4:3 for every other name.
    static bool isWide(const std::string& cameraName);

    // supported: the camera's resolution names in name order. Fills `list` and returns the
    // recommended name: the first preferred entry the camera supports, else the largest kept
    // one; when no resolution has the exact aspect, the first supported name alone. Empty (and
    // an empty list) only when `supported` is empty.
    static std::string sortList(bool wide, const std::vector<std::string>& supported,
                                std::vector<std::string>& list);

    // The items of the resolution box and the one selected.
    struct Items
    {
        std::vector<std::string> names; // item data, in box order
        std::string recommended;        // shown with the "推荐" mark when present
        int selected = 0;
        std::string result; // the recommended name after a change of camera, else `saved`
    };
    static Items fill(const std::string& cameraName, const std::vector<std::string>& supported,
                      const std::string& saved, bool deviceChanged);

    // The shown text of an item: the name, or "<name>(推荐)" for the recommended one.
    static std::string itemText(const std::string& name, const std::string& recommended);
};
