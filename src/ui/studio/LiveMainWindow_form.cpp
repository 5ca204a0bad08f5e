// The main window's form: object names, geometry and texts, in one place.
#include "LiveMainWindow.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>

namespace {

// Creates one widget with its name and place. The parent owns it, and x and y count from the
// parent's corner, not the window's.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h, const QString& text = {})
{
    T* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    // Only labels and push buttons take the text. For other types the call is dropped at compile
    // time, so QSlider and QListWidget, which have no setText, still compile.
    if constexpr (std::is_same_v<T, QLabel> || std::is_same_v<T, QPushButton>)
        widget->setText(text);
    return widget;
}

// A QSlider made with only a parent is vertical, so the direction has to be set.
QSlider* makeSlider(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    QSlider* slider = make<QSlider>(parent, name, x, y, w, h);
    slider->setOrientation(Qt::Horizontal);
    return slider;
}

} // namespace

// Fills every pointer in ui and must run before anything else touches them; the constructor calls
// it first. Some texts are only placeholders: the constructor replaces the title and the version.
void LiveMainWindow::setupForm()
{
    setObjectName(QStringLiteral("liveMainWindow"));
    // Only a starting size. The widgets have fixed places and no layout, so they would not follow
    // a resize.
    resize(1024, 680);
    setWindowTitle(QStringLiteral("Form"));

    // Window-level widgets are children of a plain central widget covering the whole window,
    // so that their coordinates are window coordinates.
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralwidget"));
    // The window takes ownership of the central widget, and with it of the widgets made below.
    setCentralWidget(central);
    QWidget* w = central;

    // The head starts at 0,0, so positions inside it equal window positions.
    ui.mainHeadWidget = make<QWidget>(w, "mainHeadWidget", 0, 0, 1024, 60);
    QWidget* head = ui.mainHeadWidget;
    ui.nameLabel = make<QLabel>(head, "nameLabel", 20, 18, 144, 23, QStringLiteral("VX直播助手"));
    ui.versionLabel =
        make<QLabel>(head, "versionLabel", 175, 29, 77, 13, QStringLiteral("V1.0.1.0"));
    ui.avatarBtn = make<QPushButton>(head, "avatarBtn", 820, 0, 49, 49);
    ui.openSettingBtn = make<QPushButton>(head, "openSettingBtn", 884, 0, 49, 49);
    ui.mainWinMinBtn = make<QPushButton>(head, "mainWinMinBtn", 930, 0, 49, 49);
    ui.mainWinCloseBtn = make<QPushButton>(head, "mainWinCloseBtn", 975, 0, 49, 49);
    // Its window handle goes to the media library on X11; initObs then hides it on every platform.
    ui.openglLabel = make<QLabel>(head, "openglLabel", 400, 20, 81, 18);

    // Begins right under the 60-pixel head and ends at y 600, leaving the strip below for the
    // controls.
    ui.previewWidget = make<QWidget>(w, "previewWidget", 0, 60, 720, 540);

    // The three children count from this group's corner: the button at 10,13 stands at 22,625 in
    // the window.
    ui.inputAudioWidget = make<QWidget>(w, "inputAudioWidget", 12, 612, 198, 42);
    ui.audioInputBtn = make<QPushButton>(ui.inputAudioWidget, "audioInputBtn", 10, 13, 21, 21);
    ui.inputAudioSlider = makeSlider(ui.inputAudioWidget, "inputAudioSlider", 40, 15, 115, 20);
    // A placeholder; setVolumeSliderVal puts the real percentage here during set-up.
    ui.inputVolumeLabel = make<QLabel>(ui.inputAudioWidget, "inputVolumeLabel", 165, 15, 25, 18,
                                       QStringLiteral("100"));

    // Laid out like the microphone group, but the constructor hides it together with its children.
    ui.outputAudioWidget = make<QWidget>(w, "outputAudioWidget", 250, 612, 198, 42);
    ui.audioOutputBtn = make<QPushButton>(ui.outputAudioWidget, "audioOutputBtn", 10, 13, 21, 21);
    ui.outputAudioSlider = makeSlider(ui.outputAudioWidget, "outputAudioSlider", 40, 15, 115, 20);
    ui.outputVolumeLabel = make<QLabel>(ui.outputAudioWidget, "outputVolumeLabel", 165, 15, 25, 18,
                                        QStringLiteral("100"));

    ui.rateLabel = make<QLabel>(w, "rateLabel", 12, 661, 111, 14, QStringLiteral("码率:0kb/s"));
    ui.fpsLabel = make<QLabel>(w, "fpsLabel", 130, 661, 69, 14, QStringLiteral("帧率:15"));
    ui.droppedRateLabel =
        make<QLabel>(w, "droppedRateLabel", 200, 661, 141, 16, QStringLiteral("丢帧:0(0.00%)"));
    ui.cpuLabel = make<QLabel>(w, "cpuLabel", 318, 661, 81, 16, QStringLiteral("CPU:10.2%"));
    ui.memoryLabel = make<QLabel>(w, "memoryLabel", 400, 661, 75, 14, QStringLiteral("内存:10%"));

    ui.liveBtn = make<QPushButton>(w, "liveBtn", 553, 612, 150, 36, QStringLiteral("开始直播"));
    ui.liveTimeLabel =
        make<QLabel>(w, "liveTimeLabel", 540, 660, 64, 14, QStringLiteral("00:00:00"));
    ui.enterRoomBtn =
        make<QPushButton>(w, "enterRoomBtn", 610, 660, 94, 14, QStringLiteral("进入直播间>>"));

    // A one-pixel line along the preview's right edge, from the head down to the window's bottom
    // at 680. The two horizontal lines after it keep 12 pixels free on either side: 732 to 1012,
    // between 720 and 1024.
    ui.splitLabel = make<QLabel>(w, "splitLabel", 720, 60, 1, 620);
    ui.rightWinSplitLabel1 = make<QLabel>(w, "rightWinSplitLabel1", 732, 101, 280, 1);
    ui.rightWinSplitLabel2 = make<QLabel>(w, "rightWinSplitLabel2", 732, 293, 280, 1);
    ui.windowTitleLabel =
        make<QLabel>(w, "windowTitleLabel", 736, 72, 74, 17, QStringLiteral("窗口列表"));
    // Ends at y 284, just above the second line at 293, and one pixel short of the window's right
    // edge.
    ui.sourcesListWidget = make<QListWidget>(w, "sourcesListWidget", 721, 107, 302, 177);
    ui.sourceWinLabel =
        make<QLabel>(w, "sourceWinLabel", 736, 306, 81, 18, QStringLiteral("添加窗口"));
    // Of this button and the five after it, the constructor leaves only this one visible.
    ui.cameraSrcBtn = make<QPushButton>(w, "cameraSrcBtn", 736, 335, 47, 45);
    ui.subtitleSrcBtn = make<QPushButton>(w, "subtitleSrcBtn", 817, 335, 31, 45);
    ui.imageSrcBtn = make<QPushButton>(w, "imageSrcBtn", 891, 335, 31, 44);
    ui.videoSrcBtn = make<QPushButton>(w, "videoSrcBtn", 964, 335, 32, 45);
    ui.captureAllScreenBtn = make<QPushButton>(w, "captureAllScreenBtn", 736, 392, 59, 45);
    ui.captureScreenBtn = make<QPushButton>(w, "captureScreenBtn", 817, 392, 29, 45);
    ui.openPkHelpUrlBtn = make<QPushButton>(w, "openPkHelpUrlBtn", 730, 610, 185, 34,
                                            QStringLiteral("连麦如何关闭立体声混音"));
}
