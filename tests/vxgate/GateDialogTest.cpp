// The web-login dialog in this process: what it shows and hands back, its buttons and keys, and
// the banner's picture drop.
#include "BitmapButton.h"
#include "CExplorer1.h"
#include "CVXGateDlg.h"
#include "CxStatic.h"
#include "GateLogic.h"
#include "TestHttpsServer.h"
#include "TestWebLogin.h"
#include "VXLoginShm.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <vector>

namespace {

using vxtest::TestHttpsServer;
using vxtest::waitUntil;
namespace weblogin = vxtest::weblogin;

std::u16string u16(const QString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size()));
}

// The stored page text length and text, as vxlive reads them; length -1 when there is no block.
std::pair<int, QString> storedText()
{
    std::vector<char16_t> buf(4096, u'\0');
    int cap = int(buf.size() * 2);
    if (!GetResult(buf.data(), &cap))
        return {-1, {}};
    return {cap, QString::fromUtf16(buf.data())};
}

struct ShownBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon;
};

// Answers every message box this process shows, recording it.
class BoxAnswerer
{
public:
    BoxAnswerer()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible() && !m_answered.contains(box)) {
                    m_answered << box;
                    boxes.push_back({box->windowTitle(), box->text(), box->icon()});
                    box->accept();
                }
            }
        });
        m_timer.start(20);
    }
    std::vector<ShownBox> boxes;

private:
    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_answered;
};

class GateDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        settings.loginCompleteMarker = weblogin::marker(server);
        settings.caCertificates = server.pki().caCertFile();
    }
    void TearDown() override { Destroy(); }

    TestHttpsServer server;
    vxgate::GateSettings settings;
};

TEST_F(GateDialog, NoRequestShowsTheTwoErrorBoxesAndWritesNothing)
{
    Destroy(); // no block at all
    BoxAnswerer answerer;
    CVXGateDlg dlg(settings);
    EXPECT_TRUE(dlg.OnInitDialog());

    ASSERT_EQ(answerer.boxes.size(), 2u);
    EXPECT_EQ(answerer.boxes[0].title, "Error");
    EXPECT_EQ(answerer.boxes[0].text, QStringLiteral("系统出错！"));
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answerer.boxes[1].title, "Error");
    EXPECT_EQ(answerer.boxes[1].text, QCoreApplication::arguments().join(' '));
    EXPECT_EQ(answerer.boxes[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(dlg.requestUrl().isEmpty());
    EXPECT_TRUE(dlg.browser()->url().isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());

    // The failed read went to the hand-off log in vxlive's log folder.
    QFile log(vxgate::vxliveLogDir() + "/handoff_" + QDate::currentDate().toString("yyyy-MM-dd") +
              ".log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    const QByteArray lines = log.readAll();
    EXPECT_TRUE(lines.contains("OpenShm:47] 2:")) << lines.toStdString();
    EXPECT_TRUE(lines.contains("createFileMapping error\r\n"));
    // Still no block: nothing was written.
    EXPECT_EQ(storedText().first, -1);
}

TEST_F(GateDialog, SignInThroughANewWindowEndsWithOkAndOneBrowser)
{
    weblogin::script(server, QStringLiteral(R"(完成 {"code":200,"msg":"ok"})"));
    ASSERT_TRUE(WriteRequest(u"VX直播伴侣", u16(weblogin::loginUrl(server)).c_str()));
    CVXGateDlg dlg(settings);
    int result = -1;
    QObject::connect(&dlg, &QDialog::finished, [&](int r) { result = r; });
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.requestUrl(), weblogin::loginUrl(server));
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);

    ASSERT_TRUE(waitUntil([&] { return result >= 0; }, 60000));
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(dlg.browser()->url().toString(), server.baseUrl() + "auth/auto?state=done");
    int views = 0;
    for (QWidget* w : QApplication::allWidgets())
        views += qobject_cast<QWebEngineView*>(w) ? 1 : 0;
    EXPECT_EQ(views, 1);
    EXPECT_EQ(storedText().second, QStringLiteral(R"(完成 {"code":200,"msg":"ok"})"));
}

TEST_F(GateDialog, CloseButtonAndEscapeEndWithCancelAndWriteNothingEnterDoesNotEnd)
{
    // The page never reaches the completion address.
    server.setReply("login", 200, "<html><body><input id=f autofocus></body></html>", "text/html");
    for (const char* how : {"close", "escape"}) {
        ASSERT_TRUE(WriteRequest(u"VX直播伴侣", u16(weblogin::loginUrl(server)).c_str()));
        CVXGateDlg dlg(settings);
        int result = -1;
        QObject::connect(&dlg, &QDialog::finished, [&](int r) { result = r; });
        dlg.OnInitDialog();
        ASSERT_TRUE(waitUntil([&] { return !server.requests("login").isEmpty(); }, 60000));

        QTest::keyClick(&dlg, Qt::Key_Return);
        QTest::keyClick(&dlg, Qt::Key_Enter);
        EXPECT_EQ(result, -1) << how;
        EXPECT_TRUE(dlg.isVisible()) << how;

        if (QByteArray(how) == "close")
            dlg.findChild<BitmapButton*>("buttonClose")->click();
        else
            QTest::keyClick(&dlg, Qt::Key_Escape);
        EXPECT_EQ(result, QDialog::Rejected) << how;
        EXPECT_EQ(storedText(), std::make_pair(0, QString())) << how;
        server.clearRequests();
        Destroy();
    }
}

TEST_F(GateDialog, ControlsSitWhereTheFormPutsThem)
{
    server.setReply("login", 200,
                    "<html><head><meta charset='utf-8'></head><body style='background:#fff;"
                    "font:24px sans-serif;text-align:center;padding-top:150px'>QQ sign-in page"
                    "</body></html>",
                    "text/html; charset=utf-8");
    ASSERT_TRUE(WriteRequest(u"VX直播伴侣", u16(weblogin::loginUrl(server)).c_str()));
    CVXGateDlg dlg(settings);
    bool loaded = false;
    QObject::connect(dlg.browser(), &QWebEngineView::loadFinished, [&] { loaded = true; });
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.size(), QSize(870, 500));
    EXPECT_EQ(dlg.browser()->geometry(), QRect(2, 31, 865, 465));
    EXPECT_EQ(dlg.findChild<BitmapButton*>("buttonClose")->geometry(), QRect(828, 0, 42, 34));
    EXPECT_EQ(dlg.findChild<BitmapButton*>("buttonMin")->geometry(), QRect(786, 0, 42, 34));
    EXPECT_EQ(dlg.banner()->geometry(), QRect(0, 0, 869, 34));
    EXPECT_TRUE(dlg.banner()->text().isEmpty());
    EXPECT_EQ(dlg.banner()->bitmapSize(), QSize(870, 34));
    EXPECT_FALSE(dlg.windowIcon().isNull());
    EXPECT_TRUE(dlg.windowFlags() & Qt::FramelessWindowHint);

    ASSERT_TRUE(waitUntil([&] { return loaded; }, 60000));
    waitUntil([] { return false; }, 300); // let the page's first picture arrive
    const QImage shot = dlg.grab().toImage();
    const QString file = QString::fromLocal8Bit(qgetenv("VX_TEST_BIN_DIR")) + "/vxgate_dialog.png";
    shot.save(file);
    // The dark banner with its light title, the close cross, the light frame round the browser.
    EXPECT_EQ(shot.pixelColor(600, 12), QColor(0x17, 0x1b, 0x24));
    bool titleDrawn = false;
    for (int x = 40; x < 120 && !titleDrawn; ++x)
        for (int y = 8; y < 26 && !titleDrawn; ++y)
            titleDrawn = shot.pixelColor(x, y).lightness() > 160;
    EXPECT_TRUE(titleDrawn);
    EXPECT_GT(shot.pixelColor(849, 17).lightness(), 90);
    EXPECT_EQ(shot.pixelColor(838, 8), QColor(0x17, 0x1b, 0x24));
    EXPECT_EQ(shot.pixelColor(0, 250), QColor(238, 238, 238));
    EXPECT_EQ(shot.pixelColor(868, 498), QColor(238, 238, 238));
}

TEST(GateBanner, OneDroppedBmpInAnyCaseReplacesThePictureOtherDropsChangeNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto picture = [&](const QString& name, QColor colour, const char* format) {
        QImage img(20, 10, QImage::Format_RGB32);
        img.fill(colour);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(img.save(path, format));
        return path;
    };
    const QString red = picture("red.BMP", Qt::red, "BMP");
    const QString blueLower = picture("blue.bmp", Qt::blue, "BMP");
    const QString greenPng = picture("green.png", Qt::green, "PNG");
    const QString bad = dir.filePath("bad.bmp");
    {
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a bitmap");
    }
    const QString longName = dir.filePath(QString(261, 'n') + ".bmp");

    struct Case
    {
        const char* name;
        QStringList files;
        QColor expected; // colour of the banner afterwards
    };
    const QColor dark(0x17, 0x1b, 0x24);
    const std::vector<Case> cases = {
        {"upper-case BMP", {red}, Qt::red},       {"two files", {blueLower, blueLower}, Qt::red},
        {"other extension", {greenPng}, Qt::red}, {"cannot be loaded", {bad}, Qt::red},
        {"name too long", {longName}, Qt::red},   {"lower-case bmp", {blueLower}, Qt::blue},
    };

    QWidget parent;
    CxStatic banner(&parent);
    banner.setGeometry(0, 0, 869, 34);
    banner.SetBitmap(QPixmap(":/vxgate/banner.png"));
    parent.resize(870, 500);
    parent.show();
    ASSERT_EQ(banner.grab().toImage().pixelColor(600, 12), dark);
    for (const Case& c : cases) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& f : c.files)
            urls << QUrl::fromLocalFile(f);
        mime.setUrls(urls);
        // As a drag ends: it enters the banner (which becomes the drop target), then drops.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&banner, &enter);
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&banner, &drop);
        const QImage shot = banner.grab().toImage();
        // Stretched over the whole banner.
        EXPECT_EQ(shot.pixelColor(1, 1), c.expected) << c.name;
        EXPECT_EQ(shot.pixelColor(860, 30), c.expected) << c.name;
    }
    EXPECT_EQ(banner.size(), QSize(869, 34));
}

} // namespace
