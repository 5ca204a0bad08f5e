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
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

// Readable texts in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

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

// Waits until every script sent to the page so far has been answered, the dialog's reading of a
// finished page among them: answers come in the order the scripts were sent.
bool settle(CExplorer1* browser)
{
    auto answered = std::make_shared<bool>(false);
    browser->page()->runJavaScript(QStringLiteral("0"), QWebEngineScript::ApplicationWorld,
                                   [answered](const QVariant&) { *answered = true; });
    return waitUntil([answered] { return *answered; }, 30000);
}

// A dialog on a hand-off request for an address, and what it did: its result (-1 while it is
// open), the new windows its browser followed and each load that ended (address, success).
struct GateRun
{
    GateRun(const vxgate::GateSettings& settings, const QString& address) : dlg(settings)
    {
        EXPECT_TRUE(WriteRequest(u"VX直播伴侣", u16(address).c_str()));
        QObject::connect(&dlg, &QDialog::finished, [this](int r) { result = r; });
        QObject::connect(dlg.browser(), &CExplorer1::NewWindow3,
                         [this](const QUrl& url) { newWindows << url.toString(); });
        QObject::connect(dlg.browser()->page(), &QWebEnginePage::loadFinished, [this](bool ok) {
            loads << qMakePair(dlg.browser()->page()->url().toString(), ok);
        });
        dlg.OnInitDialog();
    }

    bool finished()
    {
        return waitUntil([this] { return result >= 0; }, 60000);
    }
    // Opens the address and waits until its load has ended and the dialog has judged the page.
    bool visit(const QString& address)
    {
        const int before = loads.size();
        dlg.browser()->Navigate(address);
        return waitUntil([&] { return loads.size() > before; }, 60000) && settle(dlg.browser());
    }
    // Waits until no window a page asked for is still being judged.
    bool windowsJudged()
    {
        return waitUntil(
            [this] { return dlg.browser()->page()->findChildren<QWebEnginePage*>().isEmpty(); },
            60000);
    }

    CVXGateDlg dlg;
    int result = -1;
    QStringList newWindows;
    QList<QPair<QString, bool>> loads;
};

// A page text as the platform's completion page carries it, and one an attacker would hand in.
const QString kGoodText = QStringLiteral(R"(完成 {"code":200,"msg":"ok"})");
const QByteArray kAttackerPage =
    R"(<html><body>登录成功 {"code":200,"msg":"ok","data":{"sessionId":"attacker"}}</body></html>)";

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

        // A dialog ends on Enter through its default button: give it one that would.
        auto* defaultButton = new QPushButton(QStringLiteral("OK"), &dlg);
        defaultButton->setDefault(true);
        defaultButton->show();
        QObject::connect(defaultButton, &QPushButton::clicked, &dlg, &QDialog::accept);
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

TEST_F(GateDialog, FramesOpenNoWindowOnlyTheTopPageDoes)
{
    // Each frame tries to open the completion page itself in a new window, then tells the top
    // page, which opens it in turn.
    const QString fromFrame = server.baseUrl() + "auth/auto?state=frame";
    struct Case
    {
        const char* name;
        QString frame;
    };
    const std::vector<Case> cases = {
        {"sandboxed frame calling open",
         "<iframe sandbox='allow-scripts allow-popups' srcdoc=\"<script>window.open('" + fromFrame +
             "', '_blank'); parent.postMessage('tried', '*');</script>\"></iframe>"},
        {"sandboxed frame clicking a link",
         "<iframe sandbox='allow-scripts allow-popups' srcdoc=\"<a id=a target=_blank href='" +
             fromFrame +
             "'>x</a><script>document.getElementById('a').click();"
             " parent.postMessage('tried', '*');</script>\"></iframe>"},
        {"frame of the page's own site", "<iframe src='/frame'></iframe>"},
    };
    server.setReply("frame", 200,
                    "<html><body><script>window.open('/auth/auto?state=frame', '_blank');"
                    " parent.postMessage('tried', '*');</script></body></html>",
                    "text/html");
    for (const Case& c : cases) {
        weblogin::script(server, kGoodText);
        server.setReply("login", 200,
                        "<!DOCTYPE html><html><body><p>sign in</p><script>"
                        "window.addEventListener('message', function() {"
                        " window.open('/auth/auto?state=top', '_blank'); });</script>" +
                            c.frame.toUtf8() + "</body></html>",
                        "text/html");
        GateRun run(settings, weblogin::loginUrl(server));
        ASSERT_TRUE(run.finished()) << c.name;
        ASSERT_TRUE(run.windowsJudged()) << c.name;
        EXPECT_EQ(run.result, QDialog::Accepted) << c.name;
        EXPECT_EQ(run.newWindows.join(' ').toStdString(),
                  (server.baseUrl() + "auth/auto?state=top").toStdString())
            << c.name;
        for (const auto& r : server.requests("auth/auto"))
            EXPECT_EQ(r.query.toStdString(), "state=top") << c.name;
        EXPECT_EQ(storedText().second, kGoodText) << c.name;
        server.clearRequests();
        Destroy();
    }
}

// The dialog may end (signed in, or closed by the host) while a window the page asked for is still
// being judged, or while the finished page's texts are being read: the browser's page answers such
// an open question as it goes, and that answer must reach nothing of what has already gone. Each
// question is open from a step one can see to the next (the window asked for, then its address
// handed on; the completion page loaded, then the dialog's end); dialogs are ended at moments
// 1 ms apart across each span, so that some end while the question is open (the sanitizer build
// stops at the first wrong access).
TEST_F(GateDialog, EndedWhileAPageIsAskedTheDialogGoesCleanly)
{
    weblogin::script(server, kGoodText);
    struct Span
    {
        const char* question;
        std::function<bool(GateRun&)> opened;
        std::function<bool(GateRun&)> answered;
    };
    const std::vector<Span> spans = {
        {"is the window the top page's",
         [](GateRun& r) {
             return !r.dlg.browser()->page()->findChildren<QWebEnginePage*>().isEmpty();
         },
         [](GateRun& r) { return !r.newWindows.isEmpty(); }},
        {"the completion page's texts",
         [](GateRun& r) {
             return std::any_of(r.loads.begin(), r.loads.end(),
                                [](const auto& l) { return l.first.contains("auth/auto"); });
         },
         [](GateRun& r) { return r.result >= 0; }},
    };
    for (const Span& span : spans) {
        bool answeredBeforeTheEnd = false;
        int attempts = 0;
        for (int waitMs = 0; waitMs <= 200 && !answeredBeforeTheEnd; ++waitMs, ++attempts) {
            auto run = std::make_unique<GateRun>(settings, weblogin::loginUrl(server));
            ASSERT_TRUE(waitUntil([&] { return span.opened(*run) || span.answered(*run); }, 60000))
                << span.question;
            QElapsedTimer since;
            since.start();
            while (since.elapsed() < waitMs && !span.answered(*run)) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                QThread::usleep(100);
            }
            answeredBeforeTheEnd = span.answered(*run);
            run.reset();
            Destroy();
        }
        EXPECT_TRUE(answeredBeforeTheEnd) << span.question << ": no answer within 200 ms";
        std::cout << span.question << ": " << attempts << " dialogs ended" << std::endl;
    }
    // A dialog afterwards still signs in.
    GateRun run(settings, weblogin::loginUrl(server));
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.result, QDialog::Accepted);
    EXPECT_EQ(storedText().second, kGoodText);
}

TEST_F(GateDialog, NoWindowOpensOnAnHttpAddress)
{
    weblogin::PlainHttpPeer foreign;
    ASSERT_TRUE(foreign.start());
    foreign.setPage(kAttackerPage);
    weblogin::script(server, kGoodText);
    const QString http = foreign.baseUrl() + weblogin::marker(server) + "?sessionId=attacker";
    server.setReply("login", 200,
                    "<!DOCTYPE html><html><body><script>window.open('" + http.toUtf8() +
                        "', '_blank'); window.open('/auth/auto?state=top', '_blank');"
                        "</script></body></html>",
                    "text/html");
    GateRun run(settings, weblogin::loginUrl(server));
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(run.windowsJudged());
    EXPECT_EQ(run.result, QDialog::Accepted);
    EXPECT_EQ(run.newWindows.join(' ').toStdString(),
              (server.baseUrl() + "auth/auto?state=top").toStdString());
    EXPECT_TRUE(foreign.requests().isEmpty()) << foreign.requests().join(' ').toStdString();
    EXPECT_EQ(storedText().second, kGoodText);
}

TEST_F(GateDialog, PagesThatOnlyCarryTheMarkerInTheirAddressCompleteNothing)
{
    weblogin::PlainHttpPeer foreign;
    ASSERT_TRUE(foreign.start());
    foreign.setPage(kAttackerPage);
    weblogin::script(server, kGoodText);
    server.setReply("login", 200, "<html><body>sign in</body></html>", "text/html");
    server.setReply("echo", 200, kAttackerPage, "text/html");
    server.setReply("auth/autologin", 200, kAttackerPage, "text/html");
    const QString marker = weblogin::marker(server);
    const QString localHttp =
        QStringLiteral("http://localhost:%1/auth/auto?").arg(foreign.serverPort()) + marker;
    const QStringList addresses = {
        foreign.baseUrl() + marker + "?sessionId=attacker", // another host over http
        localHttp,                                          // the marker's path over http
        server.baseUrl() + "echo?next=" + marker,           // the marker's host, another path
        server.baseUrl() + "auth/autologin",                // a path that merely begins alike
    };
    GateRun run(settings, weblogin::loginUrl(server));
    for (const QString& address : addresses) {
        ASSERT_TRUE(run.visit(address)) << address.toStdString();
        EXPECT_EQ(run.loads.last().first, address);
        EXPECT_EQ(run.result, -1) << address.toStdString();
    }
    QStringList pages = foreign.requests();
    pages.removeAll("/favicon.ico");
    EXPECT_EQ(pages.size(), 2) << pages.join(' ').toStdString();
    EXPECT_EQ(storedText(), std::make_pair(0, QString()));

    // The completion page itself still completes.
    run.dlg.browser()->Navigate(server.baseUrl() + "auth/auto?state=done");
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.result, QDialog::Accepted);
    EXPECT_EQ(storedText().second, kGoodText);
}

TEST_F(GateDialog, AFailedLoadOfTheCompletionPageCompletesNothing)
{
    // The server's error page carries a text that would do.
    server.setReply("auth/auto", 500, kAttackerPage, "text/html");
    const QString completion = server.baseUrl() + "auth/auto?state=done";
    GateRun run(settings, completion);
    ASSERT_TRUE(waitUntil([&] { return !run.loads.isEmpty(); }, 60000));
    ASSERT_TRUE(settle(run.dlg.browser()));
    EXPECT_EQ(run.loads.first(), qMakePair(completion, false));
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(storedText(), std::make_pair(0, QString()));

    weblogin::script(server, kGoodText);
    run.dlg.browser()->Navigate(completion);
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.result, QDialog::Accepted);
    EXPECT_EQ(storedText().second, kGoodText);
}

TEST_F(GateDialog, TextsComeFromTheDocumentThatIsShownWhenTheyAreRead)
{
    // The completion page reported its load, but by the time its texts are read the browser
    // shows another page of the site.
    weblogin::script(server, kGoodText);
    server.setReply("echo", 200, kAttackerPage, "text/html");
    GateRun run(settings, server.baseUrl() + "echo");
    ASSERT_TRUE(waitUntil([&] { return !run.loads.isEmpty(); }, 60000));
    emit run.dlg.browser()->DocumentComplete(QUrl(server.baseUrl() + "auth/auto?state=done"));
    ASSERT_TRUE(settle(run.dlg.browser()));
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(storedText(), std::make_pair(0, QString()));
}

TEST_F(GateDialog, TheExtraCaVouchesOnlyForTheHostsTheSettingsName)
{
    // The test CA's certificate names 127.0.0.1 too; the settings name only localhost.
    weblogin::script(server, kGoodText);
    const QString byAddress = QStringLiteral("https://127.0.0.1:%1/login").arg(server.port());
    {
        GateRun run(settings, byAddress);
        ASSERT_TRUE(waitUntil([&] { return !run.loads.isEmpty(); }, 60000));
        EXPECT_TRUE(waitUntil([&] { return server.handshakeFailures() > 0; }, 30000));
        EXPECT_FALSE(run.loads.first().second);
        EXPECT_TRUE(server.requests().isEmpty());
        EXPECT_EQ(run.result, -1);
    }
    Destroy();
    // Once the settings name the address, the same certificate will do.
    settings.apiBaseUrl = QStringLiteral("https://127.0.0.1:%1/").arg(server.port());
    GateRun run(settings, byAddress);
    ASSERT_TRUE(waitUntil([&] { return !run.loads.isEmpty(); }, 60000));
    EXPECT_TRUE(run.loads.first().second);
    EXPECT_EQ(server.requests("login").size(), 1);
}

TEST_F(GateDialog, MinimiseButtonMinimisesTheWindow)
{
    server.setReply("login", 200, "<html><body>sign in</body></html>", "text/html");
    GateRun run(settings, weblogin::loginUrl(server));
    ASSERT_FALSE(run.dlg.isMinimized());
    run.dlg.findChild<BitmapButton*>("buttonMin")->click();
    EXPECT_TRUE(waitUntil([&] { return run.dlg.isMinimized(); }, 10000));
    EXPECT_TRUE(run.dlg.windowHandle()->windowState() & Qt::WindowMinimized);
    // Minimised, not ended.
    EXPECT_EQ(run.result, -1);
    EXPECT_TRUE(run.dlg.isVisible());
}

TEST_F(GateDialog, DraggingTheBannerOrTheBareSurfaceMovesTheWindow)
{
    server.setReply("login", 200, "<html><body>sign in</body></html>", "text/html");
    GateRun run(settings, weblogin::loginUrl(server));
    struct Case
    {
        const char* name;
        QPoint at; // in the dialog
        QPoint by;
    };
    const std::vector<Case> cases = {
        {"banner", {300, 15}, {40, 25}},
        {"left edge", {1, 250}, {-30, 10}},
        {"bottom edge", {400, 498}, {15, -20}},
    };
    for (const Case& c : cases) {
        QWidget* target = run.dlg.childAt(c.at) ? run.dlg.childAt(c.at) : &run.dlg;
        ASSERT_TRUE(target == &run.dlg || target == run.dlg.banner()) << c.name;
        const QPoint start = run.dlg.pos();
        const QPoint local = target->mapFrom(&run.dlg, c.at);
        const QPoint global = run.dlg.mapToGlobal(c.at);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QMouseEvent move(QEvent::MouseMove, local + c.by, global + c.by, Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local + c.by, global + c.by, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
        EXPECT_EQ(run.dlg.pos(), start + c.by) << c.name;
        // After the release, moving the mouse moves nothing.
        QMouseEvent idle(QEvent::MouseMove, local, global + 2 * c.by, Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(target, &idle);
        EXPECT_EQ(run.dlg.pos(), start + c.by) << c.name;
    }
    EXPECT_EQ(run.result, -1);
}

TEST_F(GateDialog, AResultThatCannotBeWrittenEndsWithCancel)
{
    weblogin::script(server, kGoodText);
    const QString logFile =
        vxgate::vxliveLogDir() + "/handoff_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
    auto openErrors = [&] {
        QFile log(logFile);
        return log.open(QIODevice::ReadOnly) ? log.readAll().count("createFileMapping error") : 0;
    };
    const int errorsBefore = openErrors();
    GateRun run(settings, weblogin::loginUrl(server));
    // The request has been read; the block goes away before the sign-in finishes.
    Destroy();
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.result, QDialog::Rejected);
    EXPECT_FALSE(server.requests("auth/auto").isEmpty());
    EXPECT_EQ(openErrors(), errorsBefore + 1);
    EXPECT_EQ(storedText().first, -1); // still no block: nothing was written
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
    // A bitmap file whose full name has exactly length characters, in folders of its own.
    auto pictureWithNameOf = [&](int length, QColor colour) {
        QString folder = dir.path() + "/" + colour.name().mid(1);
        const QString file = "/x.bmp";
        while (length - folder.size() - file.size() > 101)
            folder += "/" + QString(100, 'd');
        folder += "/" + QString(length - folder.size() - file.size() - 1, 'e');
        EXPECT_TRUE(QDir().mkpath(folder));
        QImage img(20, 10, QImage::Format_RGB32);
        img.fill(colour);
        EXPECT_TRUE(img.save(folder + file, "BMP"));
        EXPECT_EQ((folder + file).size(), length);
        return folder + file;
    };
    const QString longName = pictureWithNameOf(261, Qt::yellow);
    const QString longestName = pictureWithNameOf(260, Qt::green);

    struct Case
    {
        const char* name;
        QStringList files;
        QColor expected; // colour of the banner afterwards
    };
    const QColor dark(0x17, 0x1b, 0x24);
    const std::vector<Case> cases = {
        {"upper-case BMP", {red}, Qt::red},         {"two files", {blueLower, blueLower}, Qt::red},
        {"other extension", {greenPng}, Qt::red},   {"cannot be loaded", {bad}, Qt::red},
        {"name too long", {longName}, Qt::red},     {"lower-case bmp", {blueLower}, Qt::blue},
        {"longest name", {longestName}, Qt::green},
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
