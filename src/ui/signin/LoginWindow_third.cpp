// LoginWindow: the QQ and WeChat web sign-in through the web-login program VXGate.
#include "LoginWindow.h"

#include "AppConfig.h"
#include "BleLog.h"
#include "HttpRequest.h"
#include "NoticeWindow.h"
#include "ThirdLoginResult.h"
#include "VXGateRunner.h"
#include "VXLoginShm.h"

#include <QCoreApplication>
#include <QDebug>
#include <QString>

#include <algorithm>
#include <vector>

namespace {

const char16_t kHandoffTitle[] = u"VX直播伴侣";
// Units of the buffer the page text is read into; its byte capacity is handed over as 4096,
// so a page text of at most 1998 units fits.
constexpr int kResultUnits = 4096;
// Half of the real buffer: 4096 bytes are 2048 units, so with the capacity respected the upper
// 2048 units stay zero and the search for the terminator finds one.
constexpr int kResultCapacityBytes = 4096;

// Logged addresses carry no query string.
std::string withoutQuery(const std::string& url)
{
    // Without a '?' find() gives npos and substr() returns the whole text; "host/a?k=1" becomes
    // "host/a".
    return url.substr(0, url.find('?'));
}

std::string masked(const std::string& text)
{
    return HttpRequest::maskSessionId(text);
}

void showNotice(const QString& line1, const QString& line2 = QString())
{
    NoticeWindow::getInstance()->showNotice(line1, line2, false);
}

// Leaves the request in the hand-off block; false (and the block released) when it cannot.
bool writeRequest(const std::string& url)
{
    // Kept in a named variable because utf16() points into the string, which has to live until
    // WriteRequest() returns.
    const QString address = QString::fromStdString(url);
    if (WriteRequest(kHandoffTitle, reinterpret_cast<const char16_t*>(address.utf16())))
        return true;
    Destroy();
    return false;
}

} // namespace

// The request must be in the block before VXGate is started, so a failed write ends the attempt
// here, with a log entry and no notice.
void LoginWindow::doClickQQLoginBtn()
{
    const std::string url = AppConfig::getInstance()->qqLoginUrl;
    if (!writeRequest(url)) {
        LOG_ERROR("writeRequest error,url=%s", withoutQuery(url).c_str());
        return;
    }
    processThirdLogin("QQ");
}

void LoginWindow::doClickWeChatLoginBtn()
{
    const std::string url = AppConfig::getInstance()->wechatLoginUrl;
    if (!writeRequest(url)) {
        LOG_ERROR("wrieteRequest error,url=%s", withoutQuery(url).c_str());
        return;
    }
    processThirdLogin("WeChat");
}

// Runs the program, takes its answer out of the block, releases the block and then acts on the
// outcome. loginName only labels log lines.
void LoginWindow::processThirdLogin(const std::string& loginName)
{
    VXGateRunner::runToEnd(VXGateRunner::programPath(QCoreApplication::applicationDirPath()), this);

    std::vector<char16_t> buffer(kResultUnits, u'\0');
    int capacity = kResultCapacityBytes;
    const bool ok = GetResult(buffer.data(), &capacity);
    // Released before the result is checked, so the failure return below does not leave the block
    // behind; the text is already in the local buffer.
    Destroy();
    if (!ok) {
        LOG_ERROR("loginName=%s login error,r=%d", loginName.c_str(), 0);
        showNotice(QStringLiteral("请使用管理员账号重新登录"));
        return;
    }
    // The text ends at the first zero unit; without one the whole buffer would be taken, as find()
    // returns end().
    const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
    const std::string text =
        QString::fromUtf16(buffer.data(), int(end - buffer.begin())).toUtf8().toStdString();
    buffer.clear();

    const ThirdLoginResult result = ThirdLoginResult::evaluate(text);
    // Split in two around the logging: the outcomes that have no JSON text to log return here, the
    // rest go on to the second switch.
    switch (result.kind) {
    case ThirdLoginResult::Kind::Empty:
        LOG_INFO("login resp is empty");
        return;
    case ThirdLoginResult::Kind::NoJson:
        LOG_ERROR("%s login error,strRes=%s", loginName.c_str(), masked(text).c_str());
        showNotice(QStringLiteral("登录数据返回异常,请联系客服!"));
        return;
    default:
        break;
    }

    // Session ids are masked before the text reaches the log or the debug output.
    LOG_INFO("user jsonRes=%s", masked(result.jsonText).c_str());
    qDebug().noquote() << QStringLiteral("loginRes=") + QString::fromStdString(masked(text));

    switch (result.kind) {
    case ThirdLoginResult::Kind::BadJson:
        LOG_ERROR("jsonRes=%s json parse error", masked(result.jsonText).c_str());
        showNotice(QStringLiteral("用户数据json解析出错,请联系客服!"));
        return;
    case ThirdLoginResult::Kind::Refused:
        LOG_ERROR("login error,code=%d,msg=%s", result.code, masked(result.msg).c_str());
        // The message goes in last, so a "%1" or "%2" inside it is shown as it stands and not
        // taken for a placeholder by a later arg().
        showNotice(QStringLiteral("登录出错"), QStringLiteral("code=%1,msg=%2")
                                                   .arg(result.code)
                                                   .arg(QString::fromStdString(result.msg)));
        return;
    // Hands over to the same method as a password sign-in, so both fill UserInfo and open the
    // studio alike. The braces confine the local variable, which the jump to the next label could
    // not otherwise pass.
    case ThirdLoginResult::Kind::SignedIn: {
        OnLoginFinishedListener* listener = this;
        listener->onLoginSuccess(result.info);
        return;
    }
    default:
        return;
    }
}
