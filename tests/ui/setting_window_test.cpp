// The settings window over the real vxmedia and a private PulseAudio daemon: what it lists, what
// OK applies and writes to basic.json, the co-host volume in usercfg.json, the live state, the
// pages it opens, and every road by which it closes.
#include "MediaWindowFixture.h"
#include "MicBroadcast.h"

#include "JsonHelper.h"
#include "ObsCoreWrapper.h"
#include "SettingWindow.h"
#include "TestEncoder.h"
#include "UserInfo.h"

#include <vxmedia.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QWindow>

#include <cmath>

using namespace vxtest;

namespace {

// A configuration with entries chosen for the tests: 9000x9000 is a size vxmedia refuses and "abc"
// is no bit rate. The selects 0, 3 and 2 are the old values that must survive a refusal.
// vendorMember is a member that the saving code must carry over untouched.
const char* const kBasic =
    R"({"obs_normal":{"Video":{)"
    R"("resolution":{"list":[{"w":1280,"h":720},{"w":960,"h":540},{"w":9000,"h":9000},{"w":640,"h":360}],"select":0},)"
    R"("fps":{"list":["15","20","25","30"],"select":3},)"
    R"("VBitrate":{"list":["900","1200","1800","abc"],"select":2}}},)"
    R"("StreamEncoder":"obs_x264","vendorMember":{"kept":true}})";

// The items in box order, so one comparison covers text, order and count.
QStringList texts(const QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// The values behind the shown texts, which come without the "(推荐)" mark and, for microphones, are
// device names instead of descriptions.
QStringList data(const QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemData(i).toString();
    return out;
}

// Text that does not parse gives a null value here, so later reads yield "" or 0 and show up as a
// failed comparison.
Json::Value parsed(const std::string& text)
{
    Json::Value v;
    JsonHelper::parse(text, v);
    return v;
}

// Opens the settings window over a running vxmedia with a known basic.json and both sound sources
// in place. Tests set the window's boxes and sliders, press its buttons, and then read the result
// from the library, from the two configuration files or from the log.
class SettingWindowTest : public MediaWindowFixture
{
protected:
    std::string initialBasic() const override { return kBasic; }

    void SetUp() override
    {
        MediaWindowFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The microphone is vxmedia's own; the co-host sound exists while a co-host runs.
        ASSERT_TRUE(core_source_exist("audio_input_capture"));
        // Made by hand because no co-host runs in these tests; without it the volume checks would
        // have no source to read.
        ASSERT_EQ(core_create_new_source("wasapi_output_capture", "audio_output_capture", 1), 0);
        // Set before a window is opened, as the room label is expected to show it.
        UserInfo::getInstance()->programId = "778899";
    }

    // As the main window does, this records the window in host.window, which closing is expected
    // to clear. The window deletes itself after closing, so a test that needs to look afterwards
    // holds it in a QPointer.
    SettingWindow* open()
    {
        auto* w = new SettingWindow(&host);
        host.window = w;
        w->show();
        return w;
    }

    // Gives -1 when no item carries the value. Callers assert on that before using the index,
    // since -1 would otherwise clear the box's selection.
    int indexOfData(const QComboBox* box, const QString& value) const
    {
        return data(box).indexOf(value);
    }
    static QString itemData(const QComboBox* box) { return box->currentData().toString(); }
};

} // namespace

TEST_F(SettingWindowTest, BoxesShowBasicJsonEncodersAndMicrophones)
{
    SettingWindow* w = open();
    EXPECT_EQ(texts(w->resolutionCombox),
              (QStringList{"1280x720", "960x540(推荐)", "9000x9000", "640x360"}));
    // The mark for the recommended entry is in the shown text alone: the data for "960x540(推荐)" is
    // "960x540".
    EXPECT_EQ(data(w->resolutionCombox),
              (QStringList{"1280x720", "960x540", "9000x9000", "640x360"}));
    EXPECT_EQ(w->resolutionCombox->currentIndex(), 0);
    EXPECT_EQ(texts(w->fpsCombox), (QStringList{"15(推荐)", "20", "25", "30"}));
    EXPECT_EQ(w->fpsCombox->currentIndex(), 3);
    EXPECT_EQ(texts(w->videoRateCombox), (QStringList{"900(推荐)", "1200", "1800", "abc"}));
    EXPECT_EQ(w->videoRateCombox->currentIndex(), 2);

    // The encoders this machine's libobs really offers, x264 first and selected.
    Json::Value encoders = parsed(get_stream_output_video_encoder());
    ASSERT_GE(encoders["encoder_list"].size(), 1u);
    // The list depends on the machine, so the box is compared with what the library reports now
    // and not with fixed names.
    ASSERT_EQ(w->videoEncoderCombox->count(), static_cast<int>(encoders["encoder_list"].size()));
    EXPECT_EQ(w->videoEncoderCombox->itemText(0), "CPU 软件(x264)");
    EXPECT_EQ(w->videoEncoderCombox->itemData(0).toString(), "obs_x264");
    for (int i = 0; i < w->videoEncoderCombox->count(); ++i)
        EXPECT_EQ(w->videoEncoderCombox->itemData(i).toString().toStdString(),
                  encoders["encoder_list"][i].asString());
    EXPECT_EQ(w->videoEncoderCombox->currentIndex(), 0);

    // The private daemon's null source, by its description, with its name as the item data.
    const int mic = indexOfData(w->audioInputCombox, PrivatePulse::kSourceName);
    ASSERT_GE(mic, 0) << texts(w->audioInputCombox).join('|').toStdString();
    EXPECT_EQ(w->audioInputCombox->itemText(mic), PrivatePulse::kSourceDescription);
    // The description is also the tool tip, so both must carry the same text.
    EXPECT_EQ(w->audioInputCombox->itemData(mic, Qt::ToolTipRole).toString(),
              PrivatePulse::kSourceDescription);

    EXPECT_FALSE(w->closeAero->isEnabled());
    EXPECT_FALSE(w->closeAero->isChecked());
    EXPECT_EQ(w->roomIdLabel->text(), "778899");
    EXPECT_TRUE(w->aboutVersionLabel->text().startsWith("版本号: V"));
    EXPECT_EQ(w->stackedWidget->currentWidget(), w->videoSettingWidget);
    // Asked relative to the window, this tells that the field itself is hidden, not just that its
    // page is not the current one.
    EXPECT_FALSE(w->micHotKeyEdit->isVisibleTo(w));
    EXPECT_TRUE(w->videoRateCombox->isEnabled());
    w->close();
}

TEST_F(SettingWindowTest, TabsShowTheirPages)
{
    SettingWindow* w = open();
    // The video page comes last because the window opens on it: clicking it first would pass
    // without any switch of page.
    const QList<QPair<QPushButton*, QWidget*>> tabs{{w->audioSettingBtn, w->audioSettingWidget},
                                                    {w->hotkeySettingBtn, w->hotKeySettingWidget},
                                                    {w->otherSettingBtn, w->otherSettingWidget},
                                                    {w->aboutBtn, w->aboutWidget},
                                                    {w->videoSettingBtn, w->videoSettingWidget}};
    for (const auto& tab : tabs) {
        QTest::mouseClick(tab.first, Qt::LeftButton);
        EXPECT_EQ(w->stackedWidget->currentWidget(), tab.second)
            << tab.first->objectName().toStdString();
        EXPECT_TRUE(tab.first->property("navSelected").toBool());
        // Shows that a button loses its mark when another is chosen. It bites in the last step,
        // where the video button is clicked right after the about button; for the about button
        // itself the first half is false.
        EXPECT_FALSE(w->aboutBtn != tab.first && w->aboutBtn->property("navSelected").toBool());
    }
    w->close();
}

TEST_F(SettingWindowTest, OkAppliesTheChoiceAndWritesBasicJson)
{
    SettingWindow* w = open();
    w->resolutionCombox->setCurrentIndex(3); // 640x360
    w->fpsCombox->setCurrentIndex(0);        // 15
    w->videoRateCombox->setCurrentIndex(1);  // 1200
    const int mic = indexOfData(w->audioInputCombox, PrivatePulse::kSourceName);
    ASSERT_GE(mic, 0);
    w->audioInputCombox->setCurrentIndex(mic);
    QTest::mouseClick(w->settingConfirmBtn, Qt::LeftButton);
    settle();

    // OK closes the window as well, and the host's pointer must already be cleared.
    EXPECT_TRUE(host.window.isNull());
    int width = 0, height = 0;
    // Asks the library for the size in use, so a choice that was merely written to the file would
    // not pass.
    ASSERT_EQ(core_get_video_width_heigth(&width, &height), 0);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);

    // Read the file again: one compact line, the selects, encoder and microphone recorded,
    // everything else as it was.
    const std::string text = basicText();
    ASSERT_FALSE(text.empty());
    // The first newline is also the last character, so the whole file is one line with a line end.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    const Json::Value root = parsed(text);
    const Json::Value& video = root["obs_normal"]["Video"];
    EXPECT_EQ(video["resolution"]["select"].asInt(), 3);
    EXPECT_EQ(video["fps"]["select"].asInt(), 0);
    EXPECT_EQ(video["VBitrate"]["select"].asInt(), 1);
    // Saving changes the select and keeps the list: all four sizes, the refused 9000x9000 among
    // them, are still there.
    EXPECT_EQ(video["resolution"]["list"].size(), 4u);
    EXPECT_EQ(root["StreamEncoder"].asString(), "obs_x264");
    EXPECT_EQ(root["audioDevice"]["inputDeviceId"].asString(), PrivatePulse::kSourceName);
    // inputDeviceId is the one member; nothing is written for an output device.
    EXPECT_EQ(root["audioDevice"].size(), 1u);
    EXPECT_TRUE(root["vendorMember"]["kept"].asBool());

    std::string used;
    // The file and the microphone source must agree, so the device in use is read back from
    // vxmedia too.
    getAudioDeviceId("audio_input_capture", used);
    EXPECT_EQ(used, PrivatePulse::kSourceName);
}

// The host picks the second microphone: the broadcast carries its tone at once, and after a
// restart of the media library (the next start of the program) it still does, and the window
// shows it chosen.
TEST_F(SettingWindowTest, ChosenMicrophoneIsHeardAndSurvivesARestart)
{
    // One ingest receives all three broadcasts; the stream key tells them apart.
    RtmpIngest ingest;
    const auto heard = [&](const std::string& key, int hz) {
        const std::vector<SoundWindow> windows = broadcastSound(ingest, key, 4);
        EXPECT_GE(windows.size(), 15u);
        // At least 95 percent of the sound windows must carry the tone, in whole numbers: of 15
        // windows, 15 * 95 / 100 gives 14, so one may miss it. The level to compare with is the
        // broadcast's own median, and on a failure the mix timeline and the library's log are
        // printed as well.
        EXPECT_GE(windowsWithTone(windows, hz, medianDb(windows), 3.0), windows.size() * 95 / 100)
            << describe(windows) << lastMixTimeline() << "libobs's log:\n"
            << withoutDebugLines(readFile(media.log));
        // Keeps a nearly silent broadcast from passing on a faint trace of the tone.
        EXPECT_GT(medianDb(windows), -30.0);
    };
    heard("first", PrivatePulse::kSourceHz); // the default input

    SettingWindow* w = open();
    // Looked up by device name, because its position in the list depends on what else the daemon
    // offers.
    const int second = indexOfData(w->audioInputCombox, PrivatePulse::kSecondName);
    ASSERT_GE(second, 0) << texts(w->audioInputCombox).join('|').toStdString();
    EXPECT_EQ(w->audioInputCombox->itemText(second), PrivatePulse::kSecondDescription);
    w->audioInputCombox->setCurrentIndex(second);
    QTest::mouseClick(w->settingConfirmBtn, Qt::LeftButton);
    settle();
    // Heard without a restart, so OK must have switched the running microphone source and not just
    // saved the choice.
    heard("chosen", PrivatePulse::kSecondHz);

    ASSERT_EQ(media.init(), 1); // restarts libobs, as the next start of the program does
    heard("restarted", PrivatePulse::kSecondHz);
    w = open();
    // The old window is gone, so this selection can only come from what was saved or from the
    // library.
    EXPECT_EQ(itemData(w->audioInputCombox), PrivatePulse::kSecondName);
    w->close();
}

TEST_F(SettingWindowTest, RefusedSizeAndBitRateKeepTheirOldSelect)
{
    SettingWindow* w = open();
    w->resolutionCombox->setCurrentIndex(2); // 9000x9000: vxmedia refuses
    w->fpsCombox->setCurrentIndex(1);
    w->videoRateCombox->setCurrentIndex(3); // "abc": no bit rate
    QTest::mouseClick(w->settingConfirmBtn, Qt::LeftButton);
    settle();

    const Json::Value root = parsed(basicText());
    const Json::Value& video = root["obs_normal"]["Video"];
    EXPECT_EQ(video["resolution"]["select"].asInt(), 0);
    // The frame rate goes to vxmedia in the same call as the size, as the log line below shows
    // with fps=20. When 9000x9000 is refused, the choice of index 1 is dropped along with it and
    // the select stays 3.
    EXPECT_EQ(video["fps"]["select"].asInt(), 3);
    // "abc" is refused on its own account with ret=-1, so the old index 2 stays.
    EXPECT_EQ(video["VBitrate"]["select"].asInt(), 2);
    EXPECT_TRUE(root.isMember("audioDevice")) << "the rest is still saved";
    EXPECT_TRUE(logged("core_set_video error,width=9000,height=9000,fps=20,ret="));
    EXPECT_TRUE(logged("core_set_video_rate error,ret=-1"));
}

TEST_F(SettingWindowTest, WhileLiveTheBoxesAreGreyAndOkSavesNothing)
{
    // Set before the window is built, so that it finds the live state when it fills its boxes.
    host.living = true;
    const std::string before = basicText();
    SettingWindow* w = open();
    for (QComboBox* box : {w->resolutionCombox, w->fpsCombox, w->videoRateCombox,
                           w->videoEncoderCombox, w->audioInputCombox}) {
        EXPECT_FALSE(box->isEnabled()) << box->objectName().toStdString();
        EXPECT_EQ(box->styleSheet(), "QComboBox{color:#b9b9b9;}");
    }
    EXPECT_TRUE(w->outputAudioSlider->isEnabled()) << "the co-host volume stays live";
    QTest::mouseClick(w->settingConfirmBtn, Qt::LeftButton);
    settle();
    EXPECT_TRUE(host.window.isNull());
    // The text must be identical, so while live the file is not even rewritten with the same
    // values.
    EXPECT_EQ(basicText(), before);
    EXPECT_TRUE(logged("closedAero=0"));
}

TEST_F(SettingWindowTest, CoHostVolumeActsAndIsSavedAtOnce)
{
    SettingWindow* w = open();
    w->outputAudioSlider->setValue(45);
    // The slider runs from 0 to 100 and the source from 0 to 1, so 45 becomes 0.45.
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_output_capture"), 0.45f);
    // Read before any OK: the slider saves at once. The value is stored as a string, not as a
    // number.
    EXPECT_EQ(parsed(userText())["manualOutputVol"].asString(), "45");
    EXPECT_EQ(w->outputVolumeLabel->text(), "45");

    // Mute: slider, label and volume to 0.
    QTest::mouseClick(w->audioOutputBtn, Qt::LeftButton);
    EXPECT_EQ(w->outputAudioSlider->value(), 0);
    EXPECT_EQ(w->outputVolumeLabel->text(), "0");
    EXPECT_EQ(core_get_source_volume("audio_output_capture"), 0.0f);
    EXPECT_EQ(parsed(userText())["manualOutputVol"].asString(), "0");
    EXPECT_TRUE(w->audioOutputBtn->styleSheet().contains("micMute.png"));

    // Unmute: 0.8 is saved as 80, which the co-host cap shows as 60 and applies.
    QTest::mouseClick(w->audioOutputBtn, Qt::LeftButton);
    EXPECT_EQ(w->outputAudioSlider->value(), 60);
    EXPECT_EQ(w->outputVolumeLabel->text(), "60");
    // The cap holds for the sound and the saved value too, not just for the slider: 80 is brought
    // down to 60, so the source plays at 0.6 and the file says "60".
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_output_capture"), 0.6f);
    EXPECT_EQ(parsed(userText())["manualOutputVol"].asString(), "60");
    EXPECT_FALSE(w->audioOutputBtn->styleSheet().contains("micMute.png"));

    // Cancel keeps what the slider did.
    QTest::mouseClick(w->settingCancelBtn, Qt::LeftButton);
    settle();
    // Cancel discards the boxes, but the volume was already saved as the slider moved and is not
    // rolled back.
    EXPECT_EQ(parsed(userText())["manualOutputVol"].asString(), "60");
}

// Outside a co-host there is no co-host sound source: mute and un-mute follow the volume saved
// for the next co-host, as the slider shows it.
TEST_F(SettingWindowTest, CoHostMuteOutsideACoHostFollowsTheSavedVolume)
{
    // With the source gone there is no volume to ask the library for, so the mute button has to
    // take its state from elsewhere.
    ASSERT_TRUE(core_source_remove("audio_output_capture"));
    // Written before open(), because the slider takes its first value from this file.
    writeFile(configDir + "usercfg.json", R"({"manualOutputVol":"45"})");
    SettingWindow* w = open();
    ASSERT_EQ(w->outputAudioSlider->value(), 45);

    QTest::mouseClick(w->audioOutputBtn, Qt::LeftButton); // mute
    EXPECT_EQ(w->outputAudioSlider->value(), 0);
    EXPECT_EQ(w->outputVolumeLabel->text(), "0");
    EXPECT_EQ(parsed(userText())["manualOutputVol"].asString(), "0");
    EXPECT_TRUE(w->audioOutputBtn->styleSheet().contains("micMute.png"));

    QTest::mouseClick(w->audioOutputBtn, Qt::LeftButton); // un-mute: 80, shown capped at 60
    EXPECT_EQ(w->outputAudioSlider->value(), 60);
    EXPECT_EQ(parsed(userText())["manualOutputVol"].asString(), "60");
    EXPECT_FALSE(w->audioOutputBtn->styleSheet().contains("micMute.png"));

    // A third press has to mute again, which shows that the button follows the 60 saved by the
    // press before and does not stay stuck on one side.
    QTest::mouseClick(w->audioOutputBtn, Qt::LeftButton); // and mute again
    EXPECT_EQ(w->outputAudioSlider->value(), 0);
    EXPECT_EQ(parsed(userText())["manualOutputVol"].asString(), "0");
    w->close();
}

TEST_F(SettingWindowTest, SavedVolumeOpensTheSlider)
{
    writeFile(configDir + "usercfg.json", R"({"manualOutputVol":"0"})");
    SettingWindow* w = open();
    EXPECT_EQ(w->outputAudioSlider->value(), 0);
    // A saved 0 must also show the muted icon at opening, without any press of the button.
    EXPECT_TRUE(w->audioOutputBtn->styleSheet().contains("micMute.png"));
    w->close();
}

TEST_F(SettingWindowTest, SpeedTestAndProductSiteOpenTheConfiguredPages)
{
    // Has to exist before the first click, so that the pages land in its list and can be counted.
    UrlCatcher catcher;
    SettingWindow* w = open();
    QTest::mouseClick(w->testSpeedBtn, Qt::LeftButton);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl("https://speed.test.invalid/run"));
    EXPECT_TRUE(w->aboutUrlLabel->text().contains("https://site.test.invalid/"));
    // The signal is emitted by hand, as the place of the link inside the label's text depends on
    // fonts and layout.
    emit w->aboutUrlLabel->linkActivated(QStringLiteral("https://site.test.invalid/"));
    ASSERT_EQ(catcher.urls.size(), 2);
    EXPECT_EQ(catcher.urls[1], QUrl("https://site.test.invalid/"));
    w->close();
}

TEST_F(SettingWindowTest, BadBasicJsonLeavesBoxesEmptyAndLogs)
{
    // Each case breaks the file one level deeper: no file, no Video member, an fps entry without
    // select, and a select past the end of its list. The first three leave the box empty. In the
    // last, the four items are still filled in, and since 7 is not below 4 the box stays on index
    // 0.
    const struct
    {
        const char* what;
        const char* file; // nullptr: no file
        const char* line;
        int fps;
        // -1 is the current index of an empty combo box.
        int fpsIndex;
    } cases[] = {
        {"no file", nullptr, "getBasicConfigJson error", 0, -1},
        {"no Video", R"({"obs_normal":{}})", "basicConfigJson format error", 0, -1},
        {"fps without select", R"({"obs_normal":{"Video":{"fps":{"list":["15"]}}}})",
         "basic.json error,key=fps", 0, -1},
        {"select 7 of 4",
         R"({"obs_normal":{"Video":{"fps":{"list":["15","20","25","30"],"select":7}}}})",
         "comboxName=fpsCombox,showIndex=7,comboxItem count=4 showIndex error", 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the case before, so that "no file" really has none.
        std::remove((configDir + "basic.json").c_str());
        if (c.file)
            writeFile(configDir + "basic.json", c.file);
        SettingWindow* w = open();
        EXPECT_EQ(w->fpsCombox->count(), c.fps);
        EXPECT_EQ(w->fpsCombox->currentIndex(), c.fpsIndex);
        EXPECT_TRUE(logged(c.line));
        w->close();
        settle();
    }
}

TEST_F(SettingWindowTest, EveryRoadOfClosingClearsTheMainWindowsPointer)
{
    const struct
    {
        const char* road;
        // Each road is given a fresh window and must end the same way, whether it goes through one
        // of the window's buttons or through the window system.
        std::function<void(SettingWindow*)> close;
    } roads[] = {
        {"close button",
         [](SettingWindow* w) { QTest::mouseClick(w->closeSettingWinBtn, Qt::LeftButton); }},
        {"cancel",
         [](SettingWindow* w) { QTest::mouseClick(w->settingCancelBtn, Qt::LeftButton); }},
        {"OK", [](SettingWindow* w) { QTest::mouseClick(w->settingConfirmBtn, Qt::LeftButton); }},
        {"system close",
         [](SettingWindow* w) {
             QCloseEvent event;
             QApplication::sendEvent(w->windowHandle(), &event);
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        QPointer<SettingWindow> w = open();
        // The system close sends its event to this handle, so it must exist; showing the window
        // creates it.
        ASSERT_NE(w->windowHandle(), nullptr);
        const int calls = host.closedCalls;
        road.close(w);
        EXPECT_TRUE(host.window.isNull());
        // Exactly one call for each closing. Compared with the count before, because host lives
        // through the whole loop and its counter is not reset.
        EXPECT_EQ(host.closedCalls, calls + 1);
        // The deletion follows after the closing, so it is checked after settling, while the
        // host's pointer is checked before.
        settle();
        EXPECT_TRUE(w.isNull()) << "deleted on close";
    }
}

TEST_F(SettingWindowTest, MainWindowGoingAwayClosesTheWindow)
{
    // Has a host of its own, since this one is deleted while the window is still open.
    auto* mainWindow = new TestHost;
    QPointer<SettingWindow> w = new SettingWindow(mainWindow);
    w->show();
    delete mainWindow;
    settle();
    // Deleting the host must take the window with it, without a call to close().
    EXPECT_TRUE(w.isNull());
}

TEST_F(SettingWindowTest, WindowIsFramelessModalOnTop)
{
    SettingWindow* w = open();
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    // The other tests rely on this flag: it is what makes their QPointers turn null after a close.
    EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(w->size(), QSize(500, 320));
    EXPECT_EQ(w->windowTitle(), "VX直播伴侣");
    w->close();
}

// OK takes the chosen encoder to vxmedia, where the next stream opens it at the chosen bit rate,
// and records it in basic.json.
TEST_F(SettingWindowTest, OkTakesTheChosenEncoderToTheStreamAndBasicJson)
{
    // A second H.264 encoder to choose: this machine may have no hardware one.
    TestEncoder::registerType("vxtest_h264", "h264", true);
    SettingWindow* w = open();
    const int chosen = indexOfData(w->videoEncoderCombox, QStringLiteral("vxtest_h264"));
    // At least 1 and not 0: index 0 is the encoder already selected, and choosing that would show
    // no change.
    ASSERT_GE(chosen, 1) << texts(w->videoEncoderCombox).join('|').toStdString();
    EXPECT_EQ(w->videoEncoderCombox->currentIndex(), 0);
    w->videoEncoderCombox->setCurrentIndex(chosen);
    w->videoRateCombox->setCurrentIndex(1); // 1200
    QTest::mouseClick(w->settingConfirmBtn, Qt::LeftButton);
    settle();

    EXPECT_EQ(parsed(basicText())["StreamEncoder"].asString(), "vxtest_h264");
    // The library must report the new encoder as selected as well, not just the file.
    EXPECT_EQ(parsed(get_stream_output_video_encoder())["select_encoder"].asString(),
              "vxtest_h264");
    // The stream opens its encoders as it starts, before it connects (nothing listens here).
    const int opened = TestEncoder::opened;
    // The connection to port 1 is expected to fail and its result is not used; what counts is that
    // the encoder is opened before that.
    core_start_stream("rtmp://127.0.0.1:1/live/k");
    EXPECT_EQ(TestEncoder::opened, opened + 1) << "the stream did not open the chosen encoder";
    // Index 1 of the bit rates is 1200, so the rate chosen in the same OK reaches the encoder as
    // well.
    EXPECT_EQ(TestEncoder::lastBitrate, 1200);
    core_stop_stream();
}

// A microphone that went away after the window opened is still recorded as chosen, with the
// error line; the microphone source keeps the device it had.
TEST_F(SettingWindowTest, OkRecordsAMicrophoneNoLongerListedWithItsErrorLine)
{
    std::string usedBefore;
    // Kept for the comparison at the end, where the source must still use this same device.
    getAudioDeviceId("audio_input_capture", usedBefore);
    SettingWindow* w = open();
    const int mic = indexOfData(w->audioInputCombox, PrivatePulse::kSourceName);
    ASSERT_GE(mic, 0) << texts(w->audioInputCombox).join('|').toStdString();
    // Chosen while it is still listed; the microphone is taken away after this, with the window
    // left open and unaware.
    w->audioInputCombox->setCurrentIndex(mic);

    // The blank after the source name ends the match there, so a module whose source name merely
    // begins with the same text is not unloaded.
    ASSERT_TRUE(pulse.unloadModules("module-remap-source",
                                    std::string("source_name=") + PrivatePulse::kSourceName + " "));
    const auto listed = [] {
        DeviceMap devices;
        coreAudioCaptureDevice("audio_input_capture", devices);
        for (const auto& d : devices)
            if (d.second == PrivatePulse::kSourceName)
                return true;
        return false;
    };
    // The daemon's change reaches the library's device list with some delay, so this waits for it,
    // at most 10 seconds. Pressing OK earlier could still find the microphone and miss the error
    // line.
    ASSERT_TRUE(waitUntil([&] { return !listed(); }, 10000)) << "the microphone stays listed";

    QTest::mouseClick(w->settingConfirmBtn, Qt::LeftButton);
    settle();
    const Json::Value root = parsed(basicText());
    // The file records what the host chose, even though the library could not switch to it.
    EXPECT_EQ(root["audioDevice"]["inputDeviceId"].asString(), PrivatePulse::kSourceName);
    EXPECT_EQ(root["audioDevice"].size(), 1u);
    EXPECT_TRUE(logged("coreSetInputAudioDeviceId error,ret=0"));
    std::string usedAfter;
    getAudioDeviceId("audio_input_capture", usedAfter);
    // The failed switch must leave the source on the device it had, not on none.
    EXPECT_EQ(usedAfter, usedBefore);
}
