// The settings window's box contents: lists from basic.json, marks, encoder names, microphones.
#include "SettingsModel.h"

#include "JsonHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// Feeds JSON texts and device maps to SettingsModel and checks the box contents it builds. Video
// settings take two steps, tested apart: getListValue reads a list and its select number, then
// videoBox adds the marks and checks the index. encoderBox takes the JSON text itself, audioBox a
// device map and the id in use. The helpers below turn a text into a JSON value and a box into
// plain columns that can be compared whole.
Json::Value parsed(const std::string& text)
{
    Json::Value v;
    JsonHelper::parse(text, v);
    return v;
}

// The labels as shown, marks included, in item order.
Texts texts(const SettingsModel::Box& box)
{
    Texts out;
    for (const auto& item : box.items)
        out.push_back(item.text);
    return out;
}

// The values behind the labels, in the same order; a mark must not appear here.
Texts data(const SettingsModel::Box& box)
{
    Texts out;
    for (const auto& item : box.items)
        out.push_back(item.data);
    return out;
}

struct ListCase
{
    const char* what;
    // The object that holds the key directly, not a whole basic.json.
    const char* video;
    const char* key;
    bool ok;
    Texts list;
    int select;
};

TEST(SettingsModel, ListsComeFromTheVideoMember)
{
    // A missing h reads as 0, giving "1280x0"; the list entry true is skipped, and a select
    // written as "2" reads as 2. That 2 lies past the two remaining entries and is still returned,
    // since the range is checked later, in videoBox.
    const ListCase cases[] = {
        {"resolution objects",
         R"({"resolution":{"list":[{"w":960,"h":540},{"w":1280}],"select":1}})",
         "resolution",
         true,
         {"960x540", "1280x0"},
         1},
        {"strings and numbers",
         R"({"fps":{"list":["15",30,true],"select":"2"}})",
         "fps",
         true,
         {"15", "30"},
         2},
        {"no select", R"({"fps":{"list":["15"]}})", "fps", false, {}, -5},
        {"no list", R"({"VBitrate":{"select":0}})", "VBitrate", false, {}, -5},
        {"member missing", R"({})", "VBitrate", false, {}, -5},
        {"member not an object", R"({"fps":[1,2]})", "fps", false, {}, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Texts list;
        // No row's JSON contains -5, so finding it afterwards proves that a failed read left
        // select alone.
        int select = -5;
        EXPECT_EQ(SettingsModel::getListValue(parsed(c.video), c.key, list, &select), c.ok);
        // A failed read also leaves the list empty: the row without select has "15" in its JSON
        // and still expects nothing.
        EXPECT_EQ(list, c.list);
        EXPECT_EQ(select, c.select);
    }
}

TEST(SettingsModel, VideoBoxMarksTheRecommendedValuesAndChecksTheIndex)
{
    const struct
    {
        const char* what;
        Texts list;
        int select;
        Texts shown;
        // Falls back to 0 when select is out of range, as with 7 of 4 entries.
        int index;
        // Tells a real index 0 from that fallback; an empty list is invalid even with select 0.
        bool valid;
    } cases[] = {
        {"resolutions", {"1280x720", "960x540"}, 1, {"1280x720", "960x540(推荐)"}, 1, true},
        {"frame rates", {"15", "30"}, 0, {"15(推荐)", "30"}, 0, true},
        {"bit rates", {"900", "1800", "9000"}, 2, {"900(推荐)", "1800", "9000"}, 2, true},
        {"select 7 of 4", {"a", "b", "c", "d"}, 7, {"a", "b", "c", "d"}, 0, false},
        {"negative select", {"a", "b"}, -1, {"a", "b"}, 0, false},
        {"empty list", {}, 0, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mark goes by value, not by select: with select 2 the bit rate row selects 9000 while
        // 900 carries the mark.
        const auto box = SettingsModel::videoBox(c.list, c.select);
        EXPECT_EQ(texts(box), c.shown);
        EXPECT_EQ(data(box), c.list) << "the raw value is the item data";
        EXPECT_EQ(box.index, c.index);
        EXPECT_EQ(box.indexValid, c.valid);
    }
}

TEST(SettingsModel, EncoderBoxNamesKnownEncoders)
{
    // Known ids get a readable label and others show the id itself. A selected id that is not
    // listed gives index 0, and text that is not JSON gives an empty box.
    const struct
    {
        const char* what;
        const char* json;
        Texts shown;
        int index;
    } cases[] = {
        {"x264 and QSV, QSV selected",
         R"({"encoder_list":["obs_x264","obs_qsv11"],"select_encoder":"obs_qsv11"})",
         {"CPU 软件(x264)", "GPU 硬件(QSV)"},
         1},
        {"other ids shown as they are",
         R"({"encoder_list":["obs_x264","ffmpeg_vaapi"],"select_encoder":"obs_x264"})",
         {"CPU 软件(x264)", "ffmpeg_vaapi"},
         0},
        {"selected id not listed",
         R"({"encoder_list":["obs_x264"],"select_encoder":"gone"})",
         {"CPU 软件(x264)"},
         0},
        {"not JSON", "nonsense", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto box = SettingsModel::encoderBox(c.json);
        EXPECT_EQ(texts(box), c.shown);
        EXPECT_EQ(box.index, c.index);
    }
}

TEST(SettingsModel, AudioBoxMarksTheDefaultDeviceAndSelectsTheUsedOne)
{
    // Each pair is a shown name and a device id.
    const DeviceMap devices{
        {"Default", "default"}, {"Null Input", "vx_source"}, {"USB Mic", "usb"}};
    const struct
    {
        const char* what;
        DeviceMap devices;
        // Matched against the id, not the name: "usb" finds "USB Mic" at index 2.
        const char* used;
        int index;
        // Unlike videoBox, falling back to the first entry counts as valid here; among these rows
        // just the empty map is invalid.
        bool valid;
    } cases[] = {
        {"used device listed", devices, "usb", 2, true},
        {"used device missing: first entry", devices, "unplugged", 0, true},
        {"nothing used yet", devices, "", 0, true},
        {"no devices", {}, "usb", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto box = SettingsModel::audioBox(c.devices, c.used);
        EXPECT_EQ(box.index, c.index);
        EXPECT_EQ(box.indexValid, c.valid);
    }
    const auto box = SettingsModel::audioBox(devices, "");
    // Nothing is in use here, so the mark comes from the device itself and not from the selection.
    EXPECT_EQ(texts(box), (Texts{"Default(默认设备)", "Null Input", "USB Mic"}));
    EXPECT_EQ(data(box), (Texts{"default", "vx_source", "usb"}));
    EXPECT_EQ(box.items[1].toolTip, "Null Input");
    // The upper-case name gets the mark too, so letter case doesn't matter, and the label keeps
    // its original spelling.
    EXPECT_EQ(texts(SettingsModel::audioBox({{"DEFAULT", "d"}}, "")), (Texts{"DEFAULT(默认设备)"}));
}

} // namespace
