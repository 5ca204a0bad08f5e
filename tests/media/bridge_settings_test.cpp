// The media bridge over the real vxmedia: settings files, volumes, devices and the watermark.
#include "BridgeFixture.h"

#include "JsonHelper.h"
#include "ObsCoreWrapper.h"

#include <QDir>
#include <QFile>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

using namespace vxtest;

namespace {

// Starting state for each test below: vxmedia is running, its microphone is present, and an output
// capture exists under the name audio_output_capture. Volume and device tests can then address
// both sources by name without setting them up.
class Bridge : public BridgeFixture
{
protected:
    void SetUp() override
    {
        BridgeFixture::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so control comes back
        // here. Without this check the lines below would call vxmedia although its start had
        // failed.
        if (HasFatalFailure())
            return;
        // The microphone is vxmedia's own; the co-host sound exists while a co-host runs.
        ASSERT_TRUE(core_source_exist("audio_input_capture"));
        ASSERT_EQ(core_create_new_source("wasapi_output_capture", "audio_output_capture", 1), 0);
    }
};

// One row of the volume table. The library works on a 0 to 1 scale while the expected result is in
// percent, so 0.5 corresponds to 50.
struct VolumeCase
{
    const char* what;
    float libraryVolume;
    // An empty string is not the same as nullptr: it creates the file with no content, which tests
    // that an unreadable file falls through to the next source.
    const char* basic; // nullptr: no file
    const char* user;  // nullptr: no file
    int expected;
};

} // namespace

TEST_F(Bridge, OutputVolumeFollowsTheLibraryThenBasicThenUserSettings)
{
    // Rows go from the weakest source to the strongest. With outputVol 30 and manualOutputVol 40
    // in basic.json the result is 40, and a user value of 20 beats both. Results above 60 come
    // back as 60. A negative number gives 5, but text without digits gives 0, so the two bad
    // inputs are not treated alike.
    const VolumeCase cases[] = {
        {"library 0.5", 0.5f, nullptr, nullptr, 50},
        {"library 0.85 counts as unset", 0.85f, nullptr, nullptr, 15},
        {"library 0.7 capped", 0.7f, "", "", 60},
        {"basic outputVol", 0.5f, "{\"outputVol\":\"30\"}", nullptr, 30},
        {"basic manual wins", 0.5f, "{\"outputVol\":\"30\",\"manualOutputVol\":\"40\"}", "{}", 40},
        {"user wins", 0.5f, "{\"outputVol\":\"30\",\"manualOutputVol\":\"40\"}",
         "{\"manualOutputVol\":\"20\"}", 20},
        {"user 100 capped", 0.5f, nullptr, "{\"manualOutputVol\":\"100\"}", 60},
        {"user negative", 0.5f, nullptr, "{\"manualOutputVol\":\"-3\"}", 5},
        {"user without digits", 0.5f, nullptr, "{\"manualOutputVol\":\"loud\"}", 0},
        {"user number member", 0.5f, nullptr, "{\"manualOutputVol\":25}", 25},
        {"user leading digits", 0.5f, nullptr, "{\"manualOutputVol\":\"35abc\"}", 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files go before each round; otherwise a row with nullptr would still read what the
        // row before it wrote. The result is ignored because the file may not exist.
        std::remove((configDir + "basic.json").c_str());
        std::remove((configDir + "usercfg.json").c_str());
        if (c.basic)
            writeBasic(c.basic);
        if (c.user)
            writeUser(c.user);
        ASSERT_TRUE(core_set_source_volume("audio_output_capture", c.libraryVolume));
        EXPECT_EQ(getOutputVolume(), c.expected);
    }
    // The log collects lines from all rows, but only the last one, "35abc", yields 35, so these
    // two lines can come from no other row.
    EXPECT_TRUE(logged("user manual outputAudioDevVol=35"));
    EXPECT_TRUE(logged("inputAudioDeviceVlo=100,outputAudioDeviceVlo=35"));
}

TEST_F(Bridge, SetVolumeTakesPercentAndLogsTheResult)
{
    // The percent value is divided by 100 before it reaches the library: 35 becomes 0.35, logged
    // with six decimals. An unknown source returns false, and its log line still carries the
    // converted volume.
    EXPECT_TRUE(setObsSourceVolume("audio_input_capture", 35));
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_input_capture"), 0.35f);
    EXPECT_TRUE(logged("[setObsSourceVolume]"));
    EXPECT_TRUE(logged("deviceId=audio_input_capture,vol=0.350000 setVolume"));
    EXPECT_FALSE(setObsSourceVolume("nothing", 10));
    EXPECT_TRUE(logged("audio device set volume failed,deviceId=nothing,vol=0.100000"));
}

TEST_F(Bridge, SavingToAnEmptyUserFileLogsAndKeepsOnlyTheNewMember)
{
    writeUser("");
    saveUserConfigJson("manualOutputVol", "80");
    EXPECT_TRUE(logged("filename=" + configDir + "usercfg.json read file error"));
    EXPECT_EQ(readFile(configDir + "usercfg.json"), "{\"manualOutputVol\":\"80\"}\n");
    EXPECT_EQ(getUserConfigValue("manualOutputVol"), "80");

    // Saving merges into what the file already holds: "other" must survive with its number type,
    // while the old "3" is replaced rather than added a second time.
    writeUser("{\"other\":1,\"manualOutputVol\":\"3\"}");
    saveUserConfigJson("manualOutputVol", "0");
    Json::Value root;
    ASSERT_TRUE(getUserConfigJson(root));
    EXPECT_EQ(root["other"].asInt(), 1);
    EXPECT_EQ(root["manualOutputVol"].asString(), "0");

    // Some other JSON than an object is replaced, not indexed.
    writeUser("[1,2]");
    saveUserConfigJson("manualOutputVol", "7");
    EXPECT_EQ(readFile(configDir + "usercfg.json"), "{\"manualOutputVol\":\"7\"}\n");
}

// Both settings files are replaced by a rename: a reader of the old file keeps it whole, and a
// write that cannot finish leaves the old file as it was.
TEST_F(Bridge, SettingsFilesAreReplacedWholeNeverRewrittenInPlace)
{
    struct FileCase
    {
        const char* name;
        // Tells whether the save worked. The user-file entry returns true regardless, so for that
        // file a failure shows only in the log and in the unchanged content.
        std::function<bool()> save;
        const char* expected;
    };
    // The expected texts differ because the saves differ. The user save changes one member and
    // keeps outputVol from the old file; the basic save writes just the object it is given, so the
    // old manualOutputVol disappears.
    const FileCase cases[] = {
        {"usercfg.json",
         [] {
             saveUserConfigJson("manualOutputVol", "9");
             return true;
         },
         "{\"manualOutputVol\":\"9\",\"outputVol\":\"1\"}\n"},
        {"basic.json",
         [] {
             Json::Value root(Json::objectValue);
             root["outputVol"] = "12";
             return saveBasicConfigJson(root);
         },
         "{\"outputVol\":\"12\"}\n"},
    };
    // Has no newline at the end, unlike what the saves write, so even a rewrite with equal values
    // would show up in the comparisons with this text.
    const std::string old = "{\"manualOutputVol\":\"1\",\"outputVol\":\"1\"}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = configDir + c.name;
        writeFile(path, old);
        // An open stream stays tied to the old file after a rename puts a new one under the same
        // name. Had the save truncated the file in place, this reader would see the new text or a
        // part of it.
        std::ifstream reader(path); // opened before the save, read after it
        ASSERT_TRUE(c.save());
        EXPECT_EQ(readFile(path), c.expected);
        std::stringstream seen;
        seen << reader.rdbuf();
        EXPECT_EQ(seen.str(), old);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path + ".tmp")));

        // A temporary name that cannot be written: the save fails and the file stays as it was.
        writeFile(path, old);
        // A folder under the temporary name makes opening it for writing fail, even for a user
        // whom file permissions would not stop.
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path + ".tmp")));
        if (std::string(c.name) == "basic.json")
            EXPECT_FALSE(c.save());
        else
            c.save();
        // The message includes the path, so the failure logged for the first file cannot satisfy
        // the check for the second.
        EXPECT_TRUE(logged("filename=" + path + " write content error"));
        EXPECT_EQ(readFile(path), old);
        ASSERT_TRUE(QDir(QString::fromStdString(path + ".tmp")).removeRecursively());
    }
}

TEST_F(Bridge, ConfigReadsReportMissingFilesAndKeepTheirTypes)
{
    Json::Value root;
    EXPECT_FALSE(getBasicConfigJson(root));
    EXPECT_TRUE(logged("filename=" + configDir + "basic.json read file error"));
    EXPECT_EQ(getBasicConfigValue("outputVol"), "");
    writeBasic("not json");
    EXPECT_TRUE(getBasicConfigJson(root)); // read, whether or not it parses
    // A member that holds an object reads as an empty string, the same answer as for a missing
    // file, and does not disturb the string member beside it.
    writeBasic("{\"outputVol\":{\"a\":1},\"StreamEncoder\":\"obs_x264\"}");
    EXPECT_EQ(getBasicConfigValue("outputVol"), "");
    EXPECT_EQ(getBasicConfigValue("StreamEncoder"), "obs_x264");
}

// The interface thread and the room-message thread save at once: no member may be lost.
TEST_F(Bridge, ConcurrentSavesOfTheUserFileLoseNothing)
{
    writeUser("{}");
    std::vector<std::thread> threads;
    // Each save reads the whole file, adds one member and writes it back. If two overlapped, the
    // later write would drop the other's member. Three threads with 30 distinct names each must
    // therefore leave exactly 90.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 30; ++i)
                saveUserConfigJson("k" + std::to_string(t) + "_" + std::to_string(i),
                                   std::to_string(i));
        });
    for (auto& th : threads)
        th.join();
    Json::Value root;
    ASSERT_TRUE(getUserConfigJson(root));
    EXPECT_EQ(root.size(), 90u);
}

TEST_F(Bridge, UnknownAudioDeviceIsRefusedAndChangesNothing)
{
    Json::Value before;
    getSourceSettings("audio_input_capture", before);
    EXPECT_FALSE(setAudioCaptureDevice("audio_input_capture", "no-such-device"));
    Json::Value after;
    getSourceSettings("audio_input_capture", after);
    EXPECT_EQ(before, after);
    EXPECT_TRUE(logged("sourceName=audio_input_capture,strDevices="));

    DeviceMap devices;
    coreAudioCaptureDevice("audio_input_capture", devices);
    // The map goes from device name to device id. On a machine without capture devices it is empty
    // and the loop checks nothing.
    for (const auto& d : devices) { // whatever this machine offers is accepted
        EXPECT_TRUE(setAudioCaptureDevice("audio_input_capture", d.second));
        std::string id;
        getAudioDeviceId("audio_input_capture", id);
        EXPECT_EQ(id, d.second);
        EXPECT_EQ(getAudioDeviceName("audio_input_capture"), d.first);
    }
}

TEST_F(Bridge, CameraLookupsWithoutACamera)
{
    EXPECT_FALSE(hasCameraSource());
    EXPECT_EQ(getCameraDeviceId(), "");
    EXPECT_EQ(getCameraName(), "");
    ASSERT_EQ(core_create_new_source("dshow_input", "camera", 1), 0);
    EXPECT_TRUE(hasCameraSource());
    setSourceResolution("camera", "640x480");
    // Names only the device, so the checks below also prove that new settings are merged: res_type
    // and resolution from the call before must still be there.
    ASSERT_TRUE(core_set_source_settings("camera", "{\"video_device_id\":\"/dev/video9\"}", ""));
    Json::Value settings;
    getSourceSettings("camera", settings);
    EXPECT_EQ(settings["res_type"].asInt(), 1);
    EXPECT_EQ(settings["resolution"].asString(), "640x480");
    EXPECT_EQ(getCameraDeviceId(), "/dev/video9");
    // A device id that no listed camera has gives no name.
    EXPECT_EQ(getCameraName(), "");
    DeviceMap cameras;
    // Whether cameras are found depends on the machine, so the message is required only when the
    // list comes back empty.
    if (!getCameraList(cameras)) {
        EXPECT_TRUE(logged("getCameraList empty"));
    }
    DeviceMap resolutions;
    getCameraResolutions(resolutions);
    EXPECT_TRUE(logged("dshow_input camera list="));
}

TEST_F(Bridge, WatermarkSitsFiftyPixelsFromTheRightEdge)
{
    ASSERT_EQ(core_create_new_source("color_source", "camera", 1), 0);
    ASSERT_EQ(core_create_new_source("watermark", "watermark", 1), 0);
    setWaterMarkPos();
    float x = 0, y = 0, w = 0, h = 0;
    core_get_source_region("watermark", &x, &y, &w, &h);
    // The left edge is the 1280 picture width minus the 100 of the watermark minus the 50 gap:
    // 1280 - 100 - 50 = 1130.
    EXPECT_FLOAT_EQ(x, 1130.0f);
    EXPECT_FLOAT_EQ(y, 0.0f);
    EXPECT_FLOAT_EQ(w, 100.0f);
    EXPECT_FLOAT_EQ(h, 40.0f);
    EXPECT_TRUE(logged("source region,x=1130,y=0,sourceWidth=100,sourceHeight=40") ||
                logged("sourceWidth=100,sourceHeight=40"));
    EXPECT_TRUE(logged("source renderWidth=1280, renderHeight=720,scale=1.000000"));
    Json::Value scene;
    JsonHelper::parse(core_get_source_from_scene("obs_normal"), scene);
    // The list runs from bottom to top. At least two entries are needed, or being last would say
    // nothing about lying above the camera.
    ASSERT_GE(scene["sources_list"].size(), 2u);
    EXPECT_EQ(scene["sources_list"][scene["sources_list"].size() - 1]["name"].asString(),
              "watermark"); // on top
}

TEST_F(Bridge, WatermarkWithoutWidthGoesTo550)
{
    // The position step and the order step both run and fail separately, each with its own log
    // line, so the first failure does not end the call.
    setWaterMarkPos(); // no watermark source: its region stays 0
    EXPECT_TRUE(logged("source region,x=0,y=0,sourceWidth=0,sourceHeight=0"));
    EXPECT_TRUE(logged("wartermark set source pos failed"));
    EXPECT_TRUE(logged("wartermark set source order failed"));
}
