// The main window over the real vxmedia (no preview window: offscreen platform): its form, the
// source rows, volumes, avatar, help page, status bar, log expiry and the close road.
#include "StudioFixture.h"

#include "BleLog.h"
#include "LiveTimeProcess.h"
#include "PathManager.h"
#include "SourceItemWidget.h"
#include "StatusBar.h"

#include <quazip.h>
#include <quazipfile.h>

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QSlider>
#include <QUrl>

#include <vxmedia.h>

#include <sys/stat.h>
#include <utime.h>

using namespace studiotest;
using vxtest::waitUntil;

namespace {

// ---- the form ----

struct FormCase
{
    // The objectName the widget is looked up by; it also labels the failure messages.
    const char* name;
    // Relative to the parent widget, not to the window: audioInputBtn at (10, 13) inside
    // inputAudioWidget at (12, 612) appears at (22, 625) in the window.
    QRect geometry;
    const char* text; // nullptr: not a text widget
    // The expected isVisible() once the window is shown; it is false for a widget hidden itself or
    // inside a hidden parent.
    bool shown;
};

// Walks a table of the whole form. EXPECT is used in the loop, so one wrong widget does not hide
// the others.
TEST_F(WindowFixture, FormHasItsWidgetsAtTheirPlaces)
{
    // An empty text is still a check: the widget must show no text. nullptr skips the text check,
    // as for rateLabel, whose figures the status bar writes.
    const FormCase cases[] = {
        {"mainHeadWidget", {0, 0, 1024, 60}, nullptr, true},
        {"nameLabel", {20, 18, 144, 23}, "VX直播助手", true},
        {"versionLabel", {175, 29, 77, 13}, "V1.0.0.1", true},
        {"avatarBtn", {820, 0, 49, 49}, "", true},
        {"openSettingBtn", {884, 0, 49, 49}, "", true},
        {"mainWinMinBtn", {930, 0, 49, 49}, "", true},
        {"mainWinCloseBtn", {975, 0, 49, 49}, "", true},
        {"openglLabel", {400, 20, 81, 18}, "", false},
        {"previewWidget", {0, 60, 720, 540}, nullptr, true},
        {"inputAudioWidget", {12, 612, 198, 42}, nullptr, true},
        {"audioInputBtn", {10, 13, 21, 21}, "", true},
        {"inputAudioSlider", {40, 15, 115, 20}, nullptr, true},
        {"outputAudioWidget", {250, 612, 198, 42}, nullptr, false},
        {"rateLabel", {12, 661, 111, 14}, nullptr, true},
        {"liveBtn", {553, 612, 150, 36}, "开始直播", true},
        {"liveTimeLabel", {540, 660, 64, 14}, "00:00:00", true},
        {"enterRoomBtn", {610, 660, 94, 14}, "进入直播间>>", true},
        {"splitLabel", {720, 60, 1, 620}, "", true},
        {"windowTitleLabel", {736, 72, 74, 17}, "窗口列表", true},
        {"sourcesListWidget", {721, 107, 302, 177}, nullptr, true},
        {"sourceWinLabel", {736, 306, 81, 18}, "添加窗口", true},
        {"cameraSrcBtn", {736, 335, 47, 45}, "", true},
        {"subtitleSrcBtn", {817, 335, 31, 45}, "", false},
        {"imageSrcBtn", {891, 335, 31, 44}, "", false},
        {"videoSrcBtn", {964, 335, 32, 45}, "", false},
        {"captureAllScreenBtn", {736, 392, 59, 45}, "", false},
        {"captureScreenBtn", {817, 392, 29, 45}, "", false},
        {"openPkHelpUrlBtn", {730, 610, 185, 34}, "连麦如何关闭立体声混音", true},
    };
    // Shown before the table is checked, because isVisible() is false for every child of a hidden
    // window.
    window->show();
    EXPECT_EQ(window->size(), QSize(1024, 680));
    EXPECT_EQ(window->objectName(), "liveMainWindow");
    EXPECT_EQ(window->windowTitle(), "VX直播伴侣");
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    for (const FormCase& c : cases) {
        // A row whose widget is missing is skipped, since the checks below dereference it; the
        // remaining rows still run.
        QWidget* w = child<QWidget>(window.get(), c.name);
        if (!w)
            continue;
        EXPECT_EQ(w->geometry(), c.geometry) << c.name;
        EXPECT_EQ(w->isVisible(), c.shown) << c.name;
        // The hand cursor is required of every button in the table, whether or not its text is
        // checked.
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor) << c.name;
            if (c.text) {
                EXPECT_EQ(b->text(), QString::fromUtf8(c.text)) << c.name;
            }
        }
        // Buttons and labels are told apart by the cast, so plain containers and the slider pass
        // with geometry and visibility alone.
        if (auto* l = qobject_cast<QLabel*>(w); l && c.text) {
            EXPECT_EQ(l->text(), QString::fromUtf8(c.text)) << c.name;
        }
    }
    // The head's widgets lie in the head bar; the microphone's in its group.
    EXPECT_EQ(child<QWidget>(window.get(), "avatarBtn")->parentWidget()->objectName(),
              "mainHeadWidget");
    EXPECT_EQ(child<QWidget>(window.get(), "inputAudioSlider")->parentWidget()->objectName(),
              "inputAudioWidget");
}

// ---- source rows ----

class SourceRows : public WindowFixture
{
protected:
    QListWidget* list() { return child<QListWidget>(window.get(), "sourcesListWidget"); }
    // The text is read from the label inside the row's own widget, not from the list item. A row
    // without a widget gives "", so a comparison fails instead of crashing.
    QString rowLabel(int row)
    {
        QWidget* w = list()->itemWidget(list()->item(row));
        return w ? w->findChild<QLabel*>("sourceNameLabel")->text() : QString();
    }
    // Creates the source in the media core only; the window learns of it when the test calls
    // addExistSource(). A failed ASSERT leaves just this helper, and the calling test goes on.
    static void makeCamera(const char* deviceId)
    {
        ASSERT_EQ(core_create_new_source("dshow_input", "camera", 1), 0);
        // The id is pasted into the JSON without escaping, so it must hold no quotes or
        // backslashes.
        std::string settings = std::string("{\"video_device_id\":\"") + deviceId + "\"}";
        ASSERT_TRUE(core_set_source_settings("camera", settings.c_str(), ""));
    }
    // Searches the scene's text for the name in quotes, so that "camera" does not match a longer
    // name such as "camera2". No text counts as not in the scene.
    static bool inScene(const char* name)
    {
        const char* text = core_get_source_from_scene("obs_normal");
        return text && std::string(text).find(std::string("\"") + name + "\"") != std::string::npos;
    }
};

// Adds the same source three times: twice by scanning the existing sources, once directly under a
// new camera name. The row count must stay at one throughout.
TEST_F(SourceRows, CameraWithDeviceGetsOneRowThatIsReplacedNotDoubled)
{
    makeCamera("/dev/video-none");
    window->addExistSource();
    ASSERT_EQ(list()->count(), 1);
    // No camera of that id is listed, so no name follows the hyphen.
    EXPECT_EQ(rowLabel(0), "摄像头-");
    window->addExistSource();
    // Carries out pending deleteLater() calls now, so that the count is taken after any replaced
    // row widget is really gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(list()->count(), 1);
    // The window keeps a row count beside the list widget's; both must agree.
    EXPECT_EQ(window->sourceRowCount(), 1u);

    // Set before the row is rebuilt, because the label is expected to carry this name after the
    // hyphen.
    window->setCameraName("USB Cam");
    window->addSourceToList("camera", "camera", 1);
    EXPECT_EQ(list()->count(), 1);
    EXPECT_EQ(rowLabel(0), "摄像头-USB Cam");
}

// A camera whose device id is empty exists in the scene but is not offered as a row.
TEST_F(SourceRows, CameraWithoutDeviceGetsNoRow)
{
    makeCamera("");
    window->addExistSource();
    EXPECT_EQ(list()->count(), 0);
    window->delSourceFromList("camera"); // no row: nothing happens
    // Asking to remove a row that does not exist must leave the source itself alone.
    EXPECT_TRUE(inScene("camera"));
}

TEST_F(SourceRows, VisibilityButtonSwitchesTheSourceAndItsPicture)
{
    makeCamera("/dev/video-none");
    window->addExistSource();
    // Taken after addExistSource(), which creates the row; a second call would replace the row and
    // leave this pointer stale.
    QWidget* row = list()->itemWidget(list()->item(0));
    ASSERT_NE(row, nullptr);
    auto* button = row->findChild<QPushButton*>("visiableBtn");
    // The two clicks below rely on the source starting visible: the first hides it, the second
    // shows it again.
    ASSERT_TRUE(core_source_visible("camera"));
    button->click();
    EXPECT_FALSE(core_source_visible("camera"));
    // The picture names what the next click will do, so a hidden source carries the "show" picture
    // and a visible one the "hide" picture.
    EXPECT_TRUE(button->styleSheet().contains("showSource.png"));
    button->click();
    EXPECT_TRUE(core_source_visible("camera"));
    EXPECT_TRUE(button->styleSheet().contains("hideSource.png"));
    EXPECT_TRUE(button->styleSheet().contains("hideSource-hover.png"));
}

TEST_F(SourceRows, DeleteButtonRemovesTheSourceAndTheRow)
{
    makeCamera("/dev/video-none");
    window->addExistSource();
    QWidget* row = list()->itemWidget(list()->item(0));
    ASSERT_NE(row, nullptr);
    // The click removes the row, so neither row nor its button may be used after this.
    row->findChild<QPushButton*>("delSourceBtn")->click();
    // Polled for up to 5 s, which allows the row to be removed after the click has returned.
    ASSERT_TRUE(waitUntil([&] { return list()->count() == 0; }, 5000));
    EXPECT_EQ(window->sourceRowCount(), 0u);
    // The source must leave the media core's scene too, not just the list.
    EXPECT_FALSE(inScene("camera"));
}

// ---- volumes ----

class Volumes : public WindowFixture
{
protected:
    QSlider* slider() { return child<QSlider>(window.get(), "inputAudioSlider"); }
    QLabel* label() { return child<QLabel>(window.get(), "inputVolumeLabel"); }
    QPushButton* mute() { return child<QPushButton>(window.get(), "audioInputBtn"); }
};

// Checks both directions: core to slider through setVolumeSliderVal(), and slider or mute button
// to core. The core counts from 0 to 1, the slider in percent.
TEST_F(Volumes, MicrophoneSliderMuteAndUnmute)
{
    ASSERT_TRUE(core_set_source_volume("audio_input_capture", 0.5f)); // vxmedia's microphone
    // The volume was changed directly in the core, so the window has to be told to read it again:
    // 0.5 becomes 50.
    window->setVolumeSliderVal();
    EXPECT_EQ(slider()->value(), 50);
    EXPECT_EQ(label()->text(), "50");

    mute()->click();
    EXPECT_EQ(core_get_source_volume("audio_input_capture"), 0.0f);
    EXPECT_EQ(slider()->value(), 0);
    EXPECT_EQ(label()->text(), "0");
    EXPECT_TRUE(mute()->styleSheet().contains("inputAudioMute.png"));

    // Unmuting sets a fixed 80 percent; the 50 from before the mute is not restored.
    mute()->click();
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_input_capture"), 0.8f);
    EXPECT_EQ(slider()->value(), 80);
    EXPECT_EQ(label()->text(), "80");

    // Moving the slider writes back to the core, 35 becoming 0.35, and the label follows.
    slider()->setValue(35);
    EXPECT_FLOAT_EQ(core_get_source_volume("audio_input_capture"), 0.35f);
    EXPECT_EQ(label()->text(), "35");
    EXPECT_FALSE(mute()->styleSheet().contains("Mute"));

    // The percent is cut, not rounded.
    ASSERT_TRUE(core_set_source_volume("audio_input_capture", 0.999f));
    // 0.999 is 99.9 percent: cutting gives 99, where rounding would give 100.
    window->setVolumeSliderVal();
    EXPECT_EQ(slider()->value(), 99);
}

TEST_F(Volumes, SpeakerGroupIsNeverShown)
{
    // Without this the checks would pass for any widget, as nothing in a hidden window is visible.
    window->show();
    EXPECT_FALSE(child<QWidget>(window.get(), "outputAudioWidget")->isVisible());
    EXPECT_FALSE(child<QWidget>(window.get(), "outputAudioSlider")->isVisible());
    EXPECT_FALSE(child<QWidget>(window.get(), "audioOutputBtn")->isVisible());
}

// ---- avatar ----

QByteArray jpeg(const QColor& colour)
{
    // One flat colour, so that a single pixel in the middle stands for the whole picture.
    QImage img(120, 120, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // JPEG is lossy even at quality 95, so readers of this picture compare colours with a
    // tolerance.
    img.save(&buffer, "jpg", 95);
    return bytes;
}

// Gives a null image while the button has no icon, which lets the avatar tests poll it until the
// picture arrives.
QImage avatarIcon(LiveMainWindow* window)
{
    auto* button = window->findChild<QPushButton*>("avatarBtn");
    if (button->icon().isNull())
        return QImage();
    // 80 x 80 matches a round picture of radius 40, so (40, 40) is its centre and (1, 1) lies
    // outside the circle.
    return button->icon().pixmap(80, 80).toImage();
}

TEST_F(WindowFixture, AvatarIsFetchedAndShownRound)
{
    // The reply is in place before setUserAvatar() asks for the picture.
    server.setReply("avatar.jpg", 200, jpeg(QColor(30, 200, 60)), "image/jpeg");
    window->setUserAvatar();
    ASSERT_TRUE(waitUntil([&] { return !avatarIcon(window.get()).isNull(); }, 10000));
    const QImage icon = avatarIcon(window.get());
    const QColor centre = icon.pixelColor(40, 40);
    // The margin of 12 absorbs the JPEG loss and the scaling from 120 to 80 pixels.
    EXPECT_NEAR(centre.green(), 200, 12);
    EXPECT_NEAR(centre.red(), 30, 12);
    // Round: the corners are cut away.
    EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0);
    auto* button = child<QPushButton>(window.get(), "avatarBtn");
    EXPECT_TRUE(button->isFlat());
    // The icon is drawn at the button's full 49 x 49, smaller than the 80 pixel picture it holds.
    EXPECT_EQ(button->iconSize(), QSize(49, 49));
}

TEST_F(WindowFixture, AvatarThatCannotBeFetchedShowsTheDefaultPicture)
{
    // A failed request with a body that is no picture: neither the status nor the bytes may leave
    // the button without an icon.
    server.setReply("avatar.jpg", 404, "<html>missing</html>", "text/html");
    window->setUserAvatar();
    ASSERT_TRUE(waitUntil([&] { return !avatarIcon(window.get()).isNull(); }, 10000));
    QPixmap fallback;
    // The path is relative, so the working folder must hold the images folder.
    ASSERT_TRUE(fallback.load("./images/defaultAvatar.png", "png"));
    // Built with the same function and radius as the avatar, so the centre pixels can be compared
    // exactly, without a tolerance.
    const QImage expected = LiveMainWindow::makeRoundPixmap(fallback, 40).toImage();
    const QImage icon = avatarIcon(window.get());
    EXPECT_EQ(icon.pixelColor(40, 40), expected.pixelColor(40, 40));
    EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0);
}

TEST(RoundPixmap, NullGivesNullAndSizeIsTwiceTheRadius)
{
    EXPECT_TRUE(LiveMainWindow::makeRoundPixmap(QPixmap(), 40).isNull());
    // Twice as wide as high, which shows that the result's size comes from the radius alone: 2 x
    // 40 each way.
    QPixmap square(200, 100);
    square.fill(Qt::blue);
    const QPixmap round = LiveMainWindow::makeRoundPixmap(square, 40);
    EXPECT_EQ(round.size(), QSize(80, 80));
}

// ---- help page ----

class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // The URLs in the order they were opened, so a double opening would show as a second entry.
    QList<QUrl> opened;
public slots:
    // Called by its name, "open", through the meta-object system. It therefore has to stay a slot
    // taking one QUrl.
    void open(const QUrl& url) { opened << url; }
};

TEST_F(WindowFixture, HelpButtonOpensTheHelpPageOfTheSite)
{
    UrlCatcher catcher;
    // Sends https URLs to the catcher instead of a browser for as long as the handler is set.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    child<QPushButton>(window.get(), "openPkHelpUrlBtn")->click();
    // Unset before the first ASSERT, which may leave the test early while the catcher is a local
    // object.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened.first().toString(),
              "https://site.test/assets/static/web/help/video-source.html");
}

// ---- status bar ----

TEST_F(WindowFixture, StatusBarShowsIdleFiguresAndLogsOnlyAfterTwoMinutes)
{
    window->statusBar()->stop(); // this test's own bar writes the labels
    // The bar's clock reads this variable by reference, so each assignment below moves its time
    // without waiting.
    int64_t now = 5000;
    StatusBar bar(window.get(), [&] { return now; });
    const QString log = gLogger->getLogFilePath();
    // Reads the log file afresh on each call and counts the status entries; -1 means it could not
    // be opened.
    auto logged = [&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count("Machine status:") : -1;
    };
    // The log may already hold entries from earlier, so only the growth is compared.
    const int before = logged();
    // 119 s after the bar was built at 5000: one second short of the two minutes.
    now = 5119;
    bar.updateStatusBar();
    EXPECT_EQ(logged(), before);
    // Exactly 120 s is enough for an entry.
    now = 5120;
    bar.updateStatusBar();
    EXPECT_EQ(logged(), before + 1);
    // 200 s after the start but only 80 s after the last entry: the two minutes count from the
    // last entry.
    now = 5200;
    bar.updateStatusBar();
    EXPECT_EQ(logged(), before + 1);

    EXPECT_EQ(child<QLabel>(window.get(), "liveTimeLabel")->text(), "00:00:00");
    EXPECT_TRUE(child<QLabel>(window.get(), "cpuLabel")->text().startsWith("CPU: "));
    EXPECT_TRUE(child<QLabel>(window.get(), "memoryLabel")->text().startsWith("内存:"));
    EXPECT_EQ(child<QLabel>(window.get(), "rateLabel")->text(), "码率:0kb/s");
    // Idle: the frame rate is libobs's rendering rate (30 in the test scene).
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each poll takes a new sample; asking for 25 leaves some room below the nominal 30.
            bar.updateStatusBar();
            return bar.lastSample().fps >= 25;
        },
        5000));

    bar.stop();
    // A marker text: a tick during the following wait would overwrite it.
    child<QLabel>(window.get(), "fpsLabel")->setText("kept");
    QTest::qWait(1300);
    EXPECT_EQ(child<QLabel>(window.get(), "fpsLabel")->text(), "kept");
}

// ---- log expiry at construction ----

TEST_F(ApiFixture, WindowDeletesWeekOldLogsWhenBuilt)
{
    // This test uses ApiFixture and builds its own window, because the old files must exist before
    // the constructor runs.
    const QString logs = QString::fromStdString(PathManager::getLogDir());
    const QString media = QString::fromStdString(PathManager::getObsLogDir());
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    struct
    {
        QString path;
        // Seconds before now. The limit is 604800, seven days; 60 s on either side keeps the
        // test's own running time from carrying a file across it.
        int64_t age;
        bool stays;
    } files[] = {{logs + "/vxlive-old.txt", 604800 + 60, false},
                 {logs + "/vxlive-young.txt", 604800 - 60, true},
                 {media + "/obslog.old.log", 900000, false}};
    for (const auto& f : files) {
        QFile file(f.path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Closed before its times are set, so that closing cannot change them afterwards.
        file.close();
        struct utimbuf t
        {
            // Access time first, then modification time, both moved back by the file's age.
            static_cast<time_t>(now - f.age), static_cast<time_t>(now - f.age)
        };
        ASSERT_EQ(utime(f.path.toUtf8().constData(), &t), 0);
    }
    // No event loop runs between this line and the checks, so the deletion must be finished when
    // the constructor returns.
    LiveMainWindow window(nullptr);
    for (const auto& f : files)
        EXPECT_EQ(QFile::exists(f.path), f.stays) << f.path.toStdString();
}

// ---- close road, sign-out ----

// The zip's files by name with their bytes.
std::map<QString, QByteArray> unzip(const QByteArray& bytes)
{
    std::map<QString, QByteArray> out;
    QBuffer buffer;
    // The buffer is declared before the zip that reads from it, so it is destroyed after it.
    buffer.setData(bytes);
    QuaZip zip(&buffer);
    // Bytes that are no archive give an empty map, which the caller's size check turns into a
    // failure.
    if (!zip.open(QuaZip::mdUnzip))
        return out;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        // A new reader for each entry: it is closed at the end of the pass, before the zip moves
        // on to the next.
        QuaZipFile file(&zip);
        if (file.open(QIODevice::ReadOnly))
            out[file.getActualFileName()] = file.readAll();
    }
    return out;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(WindowFixture, CloseWhileIdleHidesUploadsTheLogsAndShutsDown)
{
    // The reply is held back for 300 ms, so the archive can still be seen on disk before the reply
    // has it deleted.
    server.setDelayedReply("v1/upload/live-log", 300, 200, envelope(200));
    window->show();
    // Logged before the close, so it must be found in the zipped program log.
    LOG_INFO("a line for the archive");
    child<QPushButton>(window.get(), "mainWinCloseBtn")->click();
    EXPECT_FALSE(window->isVisible());
    const QString archive = QString::fromStdString(PathManager::getLogDir()) + "/tmpfile.zip";
    // Checked straight after the click: the archive is written during the close, before the upload
    // is answered.
    EXPECT_TRUE(QFile::exists(archive));
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/upload/live-log").isEmpty(); }, 10000));

    // The upload holds the two log files, byte for byte as they were zipped.
    const auto files = unzip(server.requests("v1/upload/live-log").first().body);
    const QString programLog = QFileInfo(gLogger->getLogFilePath()).fileName();
    const QString mediaLog =
        QFileInfo(QString::fromStdString(PathManager::getObsLogFilePath())).fileName();
    // ASSERT here and below, because at() throws for a missing name.
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(files.count(programLog));
    ASSERT_TRUE(files.count(mediaLog));
    EXPECT_TRUE(files.at(programLog).contains("a line for the archive"));
    // The media log may grow after it was zipped, so the zipped bytes need only be the beginning
    // of the present file.
    EXPECT_TRUE(readAll(QString::fromStdString(PathManager::getObsLogFilePath()))
                    .startsWith(files.at(mediaLog)));

    // After the reply: archive deleted, timers stopped.
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(archive); }, 10000));
    const QString cpu = child<QLabel>(window.get(), "cpuLabel")->text();
    // Written over the live figure; a status timer still running would replace it during the wait.
    child<QLabel>(window.get(), "cpuLabel")->setText("stopped");
    QTest::qWait(1300);
    EXPECT_EQ(child<QLabel>(window.get(), "cpuLabel")->text(), "stopped");
}

TEST_F(WindowFixture, CloseAndSignOutAreRefusedWhileNotIdle)
{
    // The stream address is never answered, so going live hangs in state 0 and the window stays
    // busy for the rest of the test.
    server.setSilent("v1/program/get-push-stream");
    window->show();
    liveBtn()->click();
    ASSERT_EQ(window->liveState(), 0);
    child<QPushButton>(window.get(), "mainWinCloseBtn")->click();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(noticeLine(1), "请先结束直播，再关闭窗口!");
    // Hidden so that the next line read can only come from a notice raised by the sign-out.
    NoticeWindow::getInstance()->hide();
    window->loginOutTriggered();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(noticeLine(1), "请先结束直播再退出登录");
    // The refused close must stop before the log upload, not merely keep the window open.
    EXPECT_TRUE(server.requests("v1/upload/live-log").isEmpty());
    window->stopLiveHard(); // lets the fixture end: the silent request times out
}

} // namespace

#include "StudioWindowTest.moc"
