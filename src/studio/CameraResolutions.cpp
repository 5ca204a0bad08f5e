/*
 * Turns a camera's supported resolution names into the entries of a selection box. fill picks the
 * aspect from the camera name, lets sortList filter and order the names, then looks up the
 * recommended and the saved name in the finished list. No state is kept between calls.
 */
#include "CameraResolutions.h"

#include <cstdio>
#include <map>

namespace {

const char* const kWidePreferred[] = {"960x540", "1024x576", "1280x720"};
const char* const kNarrowPreferred[] = {"800x600", "960x720", "640x480"};

} // namespace

void CameraResolutions::parse(const std::string& name, int& width, int& height)
{
    // sscanf leaves unmatched outputs untouched, so both start at 0: "640" gives 640 and 0, which
    // sortList drops.
    width = 0;
    height = 0;
    sscanf(name.c_str(), "%dx%d", &width, &height);
}

bool CameraResolutions::isWide(const std::string& cameraName)
{
    return cameraName.find("YY") != std::string::npos ||
           cameraName.find("KVY") != std::string::npos;
}

std::string CameraResolutions::sortList(bool wide, const std::vector<std::string>& supported,
                                        std::vector<std::string>& list)
{
    std::string recommended;
    // Table order decides, not the order of supported: with 1280x720 and 1024x576 on offer, a wide
    // camera gets 1024x576.
    for (const char* preferred : wide ? kWidePreferred : kNarrowPreferred) {
        bool found = false;
        for (const auto& name : supported)
            found = found || name == preferred;
        if (found) {
            recommended = preferred;
            break;
        }
    }

    // Area -> name; a later name of the same area replaces an earlier one. 64-bit: a bogus
    // resolution from a driver must not overflow the product.
    std::map<long long, std::string> kept;
    for (const auto& name : supported) {
        int w = 0, h = 0;
        parse(name, w, h);
        if (w == 0 || h == 0 || w <= 299)
            continue;
        const long long lw = w, lh = h;
        // Cross-multiplication tests the aspect exactly, without fractions: 1280x720 passes with
        // 11520 on both sides, 1366x768 fails with 12294 against 12288.
        const bool exact = wide ? lw * 9 == lh * 16 : lw * 3 == lh * 4;
        if (exact)
            kept[lw * lh] = name;
    }

    // Each preferred name would pass the filter above, so recommended is still empty whenever kept
    // is.
    if (kept.empty()) {
        if (supported.empty())
            return recommended;
        list.push_back(supported.front());
        return supported.front();
    }
    if (recommended.empty())
        recommended = kept.rbegin()->second;
    for (const auto& entry : kept)
        list.push_back(entry.second);
    return recommended;
}

CameraResolutions::Items CameraResolutions::fill(const std::string& cameraName,
                                                 const std::vector<std::string>& supported,
                                                 const std::string& saved, bool deviceChanged)
{
    Items items;
    items.recommended = sortList(isWide(cameraName), supported, items.names);
    // Both indexes fall back to the first entry, which is what gets selected when the saved name
    // is empty or not in the list.
    int recommendedIndex = 0, savedIndex = 0;
    for (int i = 0; i < static_cast<int>(items.names.size()); ++i) {
        if (items.names[i] == items.recommended)
            recommendedIndex = i;
        if (!saved.empty() && items.names[i] == saved)
            savedIndex = i;
    }
    items.selected = deviceChanged ? recommendedIndex : savedIndex;
    items.result = deviceChanged ? items.recommended : saved;
    return items;
}

std::string CameraResolutions::itemText(const std::string& name, const std::string& recommended)
{
    return name == recommended ? name + "(推荐)" : name;
}
