// The settings window's form: widgets, object names, texts and geometry in one place.
#include "SettingWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

namespace {

// The parent owns the label and deletes it. The geometry is in the parent's coordinates, and the
// object name is what a style sheet's #name selector or findChild() matches, so renaming one can
// silently drop its styling.
QLabel* label(const char* name, const QString& text, QWidget* parent, const QRect& geometry)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    return l;
}

QComboBox* combo(const char* name, QWidget* parent, const QRect& geometry)
{
    auto* c = new QComboBox(parent);
    c->setObjectName(QLatin1String(name));
    c->setGeometry(geometry);
    return c;
}

QPushButton* button(const char* name, const QString& text, QWidget* parent, const QRect& geometry)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(geometry);
    return b;
}

// The page is created without a parent because addWidget() reparents it to the stack, which then
// owns it. No geometry is set, since the stack sizes each page to its own area. The order of calls
// fixes the page indexes.
QWidget* page(const char* name, QStackedWidget* stack)
{
    auto* w = new QWidget;
    w->setObjectName(QLatin1String(name));
    stack->addWidget(w);
    return w;
}

} // namespace

// Places everything by absolute rectangles, with no layouts, so a child that reaches past its
// parent is clipped and a longer text does not push its neighbours. Parents are created before
// their children. No signal is connected and no combo box is filled here; both are left to the
// caller.
void SettingWindow::setupUi()
{
    setObjectName(QStringLiteral("settingWindow"));
    resize(500, 320);
    // Minimum and maximum equal the size, so the window cannot be resized and the fixed
    // coordinates below stay valid.
    setMinimumSize(500, 320);
    setMaximumSize(500, 320);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("settingCentralWidget"));
    // The main window takes ownership of the central widget. With no menu, tool or status bar it
    // fills the window, so its coordinates are also window coordinates.
    setCentralWidget(central);

    settingHeadWidget = new QWidget(central);
    settingHeadWidget->setObjectName(QStringLiteral("settingHeadWidget"));
    settingHeadWidget->setGeometry(0, 0, 500, 34);
    settingTitle =
        label("settingTitle", QStringLiteral("系统设置"), settingHeadWidget, QRect(14, 8, 120, 18));
    // font() gives a copy, so the changed font must be set back to take effect.
    QFont titleFont = settingTitle->font();
    titleFont.setPointSize(9);
    settingTitle->setFont(titleFont);
    // Centred in the 34 pixel head: (34 - 20) / 2 = 7 above and below; 470 + 20 leaves 10 pixels
    // to the right edge.
    closeSettingWinBtn =
        button("closeSettingWinBtn", QString(), settingHeadWidget, QRect(470, 7, 20, 20));

    // Tabs down the left edge, the pages to their right.
    navWidget = new QWidget(central);
    navWidget->setObjectName(QStringLiteral("settingNavWidget"));
    // Starts where the head ends and reaches the bottom: 34 + 286 = 320. A change of the head's
    // height has to be made here too.
    navWidget->setGeometry(0, 34, 64, 286);
    // Tabs are 32 high and follow without a gap from y = 12, so tab n (from 0) sits at 12 + 32 *
    // n: the about tab, n = 4, is at 140.
    videoSettingBtn =
        button("videoSettingBtn", QStringLiteral("视频"), navWidget, QRect(0, 12, 64, 32));
    audioSettingBtn =
        button("audioSettingBtn", QStringLiteral("音频"), navWidget, QRect(0, 44, 64, 32));
    hotkeySettingBtn =
        button("hotkeySettingBtn", QStringLiteral("快捷键"), navWidget, QRect(0, 76, 64, 32));
    otherSettingBtn =
        button("otherSettingBtn", QStringLiteral("其他"), navWidget, QRect(0, 108, 64, 32));
    aboutBtn = button("aboutBtn", QStringLiteral("关于"), navWidget, QRect(0, 140, 64, 32));

    stackedWidget = new QStackedWidget(central);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    // The right edge, 84 + 400 = 484, lines up with the cancel button's, and the bottom, 50 + 210
    // = 260, leaves 16 pixels above the two buttons.
    stackedWidget->setGeometry(84, 50, 400, 210);
    // Added in the same order as the tabs, so tab and page indexes agree. The first page added to
    // an empty stack becomes the current one, so the form opens on video.
    videoSettingWidget = page("videoSettingWidget", stackedWidget);
    audioSettingWidget = page("audioSettingWidget", stackedWidget);
    hotKeySettingWidget = page("hotKeySettingWidget", stackedWidget);
    otherSettingWidget = page("otherSettingWidget", stackedWidget);
    aboutWidget = page("aboutWidget", stackedWidget);

    // Video page: four rows of label and box; the speed test beside the bit rate.
    QWidget* v = videoSettingWidget;
    // Rows are 30 high and 44 apart, so row n starts at 44 * n: the last, n = 3, runs from 132 to
    // 162, within the page's 210.
    resolutionLabel = label("resolutionLabel", QStringLiteral("分辨率"), v, QRect(0, 0, 60, 30));
    resolutionCombox = combo("resolutionCombox", v, QRect(64, 0, 200, 30));
    fpsLabel = label("fpsLabel", QStringLiteral("帧率"), v, QRect(0, 44, 60, 30));
    fpsCombox = combo("fpsCombox", v, QRect(64, 44, 200, 30));
    videoRateLabel = label("videoRateLabel", QStringLiteral("码率"), v, QRect(0, 88, 60, 30));
    videoRateCombox = combo("videoRateCombox", v, QRect(64, 88, 200, 30));
    videoEncoderLabel =
        label("videoEncoderLabel", QStringLiteral("编码器"), v, QRect(0, 132, 60, 30));
    videoEncoderCombox = combo("videoEncoderCombox", v, QRect(64, 132, 200, 30));
    // Shares the bit rate row's y of 88 and starts 12 pixels after the box, which ends at 64 + 200
    // = 264.
    testSpeedBtn = button("testSpeedBtn", QStringLiteral("点击测速"), v, QRect(276, 88, 84, 30));

    // Audio page: the microphone, then the co-host sound volume.
    QWidget* a = audioSettingWidget;
    livingAudioDevLabel =
        label("livingAudioDevLabel", QStringLiteral("直播设置"), a, QRect(0, 0, 200, 20));
    audioInputLabel = label("audioInputLabel", QStringLiteral("输入设备"), a, QRect(0, 28, 64, 30));
    audioInputCombox = combo("audioInputCombox", a, QRect(72, 28, 300, 30));
    pkAudioDevLabel =
        label("pkAudioDevLabel", QStringLiteral("连麦输出声音设置"), a, QRect(0, 80, 200, 20));
    // Groups the button, slider and number so that they can be moved, hidden or disabled together.
    // Their coordinates are relative to it: the slider's y of 5 is 113 on the page.
    outputAudioWidget = new QWidget(a);
    outputAudioWidget->setObjectName(QStringLiteral("outputAudioWidget"));
    outputAudioWidget->setGeometry(0, 108, 372, 30);
    audioOutputBtn = button("audioOutputBtn", QString(), outputAudioWidget, QRect(0, 4, 21, 21));
    // A new QSlider runs from 0 to 99; its maximum must be raised before a value of 100 is set, or
    // that value is clamped to 99.
    outputAudioSlider = new QSlider(Qt::Horizontal, outputAudioWidget);
    outputAudioSlider->setObjectName(QStringLiteral("outputAudioSlider"));
    outputAudioSlider->setGeometry(32, 5, 290, 20);
    outputVolumeLabel =
        label("outputVolumeLabel", QStringLiteral("100"), outputAudioWidget, QRect(332, 5, 40, 20));
    warnLabel = label("warnLabel", QStringLiteral("主播不要自己设置，有问题找客服!!!"), a,
                      QRect(0, 160, 372, 20));

    // Hotkey page (its controls are hidden: the page stays empty).
    QWidget* h = hotKeySettingWidget;
    openHotKeyCheckBox = new QCheckBox(QStringLiteral("开启快捷键"), h);
    openHotKeyCheckBox->setObjectName(QStringLiteral("openHotKeyCheckBox"));
    openHotKeyCheckBox->setGeometry(0, 0, 150, 22);
    micLabel = label("micLabel", QStringLiteral("打开/关闭麦克风"), h, QRect(0, 36, 120, 28));
    // The text is only the field's initial content; creating it registers no shortcut.
    micHotKeyEdit = new QLineEdit(QStringLiteral("F7"), h);
    micHotKeyEdit->setObjectName(QStringLiteral("micHotKeyEdit"));
    micHotKeyEdit->setGeometry(128, 36, 120, 28);

    // Other page: Aero and the room number.
    QWidget* o = otherSettingWidget;
    closeAero = new QCheckBox(QStringLiteral("关闭Aero效果"), o);
    closeAero->setObjectName(QStringLiteral("closeAero"));
    closeAero->setGeometry(0, 0, 200, 22);
    // Indented by 24 to sit beneath the check box's text instead of its box, 4 pixels below it (22
    // + 4 = 26).
    aeroDesLabel = label("aeroDesLabel", QStringLiteral("(降低资源占用，提高流畅度)"), o,
                         QRect(24, 26, 300, 20));
    roomTitleLabel = label("roomTitleLabel", QStringLiteral("房间号:"), o, QRect(0, 70, 60, 20));
    roomIdLabel = label("roomIdLabel", QString(), o, QRect(64, 70, 300, 20));

    // About page.
    QWidget* b = aboutWidget;
    aboutLogoLabel = label("aboutLogoLabel", QString(), b, QRect(0, 0, 64, 64));
    aboutVXNameLabel =
        label("aboutVXNameLabel", QStringLiteral("VX直播"), b, QRect(80, 6, 240, 28));
    aboutVersionLabel =
        label("aboutVersionLabel", QStringLiteral("版本号：v1.0.0.0"), b, QRect(80, 38, 300, 20));
    aboutCopyrightLabel1 = label("aboutCopyrightLabel1",
                                 QStringLiteral("Copyright \u00a9 VX Live. All rights reserved."),
                                 b, QRect(0, 84, 390, 20));
    aboutCopyrightLabel2 =
        label("aboutCopyrightLabel2", QStringLiteral("VX直播 版权所有"), b, QRect(0, 108, 390, 20));
    aboutUrlLabel = label("aboutUrlLabel", QString(), b, QRect(0, 140, 390, 20));

    // Both buttons are children of the central widget, not of a page, so they stay visible
    // whichever tab is chosen.
    settingConfirmBtn =
        button("settingConfirmBtn", QStringLiteral("确定"), central, QRect(340, 276, 64, 28));
    settingCancelBtn =
        button("settingCancelBtn", QStringLiteral("取消"), central, QRect(420, 276, 64, 28));
}
