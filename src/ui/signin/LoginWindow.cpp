/*
 * Builds the sign-in window and carries the user from it to the studio. Construction starts a
 * chain of web calls: the server time answer triggers the request for addresses, whose answer
 * updates AppConfig for the QQ and WeChat buttons. A password sign-in checks the fields, sends the
 * request and gets its answer through the listener methods, with this window as the listener. A
 * success copies the account into the shared UserInfo before the host is asked to show the studio.
 */
#include "LoginWindow.h"

#include "AppConfig.h"
#include "BleLog.h"
#include "Md5.h"
#include "SToast.h"
#include "UserInfo.h"
#include "WebApi.h"

#include <QColor>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include <map>

LoginWindow::LoginWindow(SignInHost* appHost) : QDialog(nullptr), appHost(appHost)
{
    setupUi();
    // The window passes itself as the listener, so it must outlive the request; the answer comes
    // to onGetServerTime().
    WebApi::getServerTime(this);

    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    // setWindowFlags() replaces the whole set and hides a window already on screen, so it is done
    // before the first show. The minimize hint lets a window without a frame still be minimized.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint);

    for (QPushButton* button : {loginBtn, qqLoginBtn, wechatLoginBtn, loginMinBtn, loginCloseBtn})
        button->setCursor(Qt::PointingHandCursor);

    connect(loginMinBtn, &QPushButton::clicked, this, &QWidget::showMinimized);
    // close() only hides the window, as WA_DeleteOnClose is not set here.
    connect(loginCloseBtn, &QPushButton::clicked, this, &QWidget::close);
    connect(loginBtn, &QPushButton::clicked, this, &LoginWindow::doUserLogin);
    connect(qqLoginBtn, &QPushButton::clicked, this, &LoginWindow::doClickQQLoginBtn);
    connect(wechatLoginBtn, &QPushButton::clicked, this, &LoginWindow::doClickWeChatLoginBtn);
}

void LoginWindow::setupUi()
{
    setObjectName(QStringLiteral("loginWindow"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resize(430, 390);
    setMaximumSize(430, 390);

    // The box covers the whole window from (0, 0), so its children's coordinates are window
    // coordinates.
    loginBox = new QGroupBox(this);
    loginBox->setObjectName(QStringLiteral("loginBox"));
    loginBox->setGeometry(0, 0, 430, 390);

    mobileText = new QLineEdit(loginBox);
    mobileText->setObjectName(QStringLiteral("mobileText"));
    mobileText->setGeometry(100, 117, 245, 32);
    mobileText->setPlaceholderText(QStringLiteral("用户名"));
    mobileText->setFocusPolicy(Qt::StrongFocus);

    passwdText = new QLineEdit(loginBox);
    passwdText->setObjectName(QStringLiteral("passwdText"));
    passwdText->setGeometry(100, 162, 245, 32);
    passwdText->setPlaceholderText(QStringLiteral("密码"));
    passwdText->setEchoMode(QLineEdit::Password);
    passwdText->setFocusPolicy(Qt::StrongFocus);

    loginResLabel = new QLabel(loginBox);
    loginResLabel->setObjectName(QStringLiteral("loginResLabel"));
    loginResLabel->setGeometry(100, 205, 245, 18);

    loginBtn = new QPushButton(QStringLiteral("登 录"), loginBox);
    loginBtn->setObjectName(QStringLiteral("loginBtn"));
    loginBtn->setGeometry(100, 230, 245, 34);

    thirdpartLoginLabel = new QLabel(loginBox);
    thirdpartLoginLabel->setObjectName(QStringLiteral("thirdpartLoginLabel"));
    thirdpartLoginLabel->setGeometry(60, 290, 332, 12);

    wechatLoginBtn = new QPushButton(loginBox);
    wechatLoginBtn->setObjectName(QStringLiteral("wechatLoginBtn"));
    wechatLoginBtn->setGeometry(140, 330, 43, 43);

    qqLoginBtn = new QPushButton(loginBox);
    qqLoginBtn->setObjectName(QStringLiteral("qqLoginBtn"));
    qqLoginBtn->setGeometry(260, 330, 43, 43);

    loginHeadWidget = new QWidget(loginBox);
    loginHeadWidget->setObjectName(QStringLiteral("loginHeadWidget"));
    loginHeadWidget->setGeometry(0, 0, 432, 99);

    loginMinBtn = new QPushButton(loginHeadWidget);
    loginMinBtn->setObjectName(QStringLiteral("loginMinBtn"));
    loginMinBtn->setGeometry(350, 0, 41, 34);

    // The buttons share one pixel column: the minimize button covers 350 to 390 and this one
    // starts at 390. The later sibling lies on top, so that column closes.
    loginCloseBtn = new QPushButton(loginHeadWidget);
    loginCloseBtn->setObjectName(QStringLiteral("loginCloseBtn"));
    loginCloseBtn->setGeometry(390, 0, 41, 34);

    logoLabel = new QLabel(loginHeadWidget);
    logoLabel->setObjectName(QStringLiteral("logoLabel"));
    logoLabel->setGeometry(80, 20, 250, 63);
}

// Second step of the chain begun in the constructor: the addresses are asked for only after the
// time has arrived.
void LoginWindow::onGetServerTime()
{
    WebApi::getUrl(this);
}

// Takes over only what the server filled in. An answer with just qqLoginUrl changes that one and
// leaves the other two as configured; any code but 200 changes nothing.
void LoginWindow::onGetUrlSuc(int code, const CommonUrlInfo& info)
{
    if (code != 200) {
        LOG_INFO("GetUrl failed,code=%d", code);
        return;
    }
    AppConfig* config = AppConfig::getInstance();
    if (!info.qqLoginUrl.empty())
        config->qqLoginUrl = info.qqLoginUrl;
    if (!info.wechatLoginUrl.empty())
        config->wechatLoginUrl = info.wechatLoginUrl;
    if (!info.enterRoomUrl.empty())
        config->enterRoomUrl = info.enterRoomUrl;
}

void LoginWindow::doUserLogin()
{
    // Cleared first, so a message from an earlier try does not stand beside a new one.
    loginResLabel->clear();
    // The name is trimmed but the password is not, since spaces may belong to it: " bob " is sent
    // as "bob", a name of spaces only counts as empty, and a password of one space is accepted.
    const std::string identity = mobileText->text().trimmed().toUtf8().toStdString();
    const QByteArray password = passwdText->text().toUtf8();
    if (identity.empty() || password.isEmpty()) {
        loginResLabel->setText(QStringLiteral("用户名或密码为空"));
        return;
    }
    std::map<std::string, std::string> params;
    params["identity"] = identity;
    // The hash is taken over the UTF-8 bytes, so the same characters give the same value whatever
    // the system's code page.
    params["password"] = md5Hex(password.toStdString(), 0);
    WebApi::anchorLogin(params, this);
}

// Both sign-in roads end here: the password answer and processThirdLogin(). UserInfo is filled
// before showStudio(), so the studio can read the account from its first moment; hiding comes
// last.
void LoginWindow::onLoginSuccess(const LoginUserInfo& info)
{
    LOG_INFO("user login success");
    UserInfo* user = UserInfo::getInstance();
    user->userId = info.userId;
    user->sessionId = info.sessionId;
    user->avatar = info.avatar;
    user->programId = info.programId;

    appHost->showStudio();
    hide();
}

// The code is ignored and the fields keep their content, so the user can correct them and try
// again.
void LoginWindow::onLoginFailed(int /*code*/, const std::string& msg)
{
    SToast::getInstance()->setMessageVDuration(QString::fromStdString(msg), 3000);
}

void LoginWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A Qt 5 style sheet paints placeholders in the text colour, set when the sheet is applied
    // to a shown widget; mute them afterwards so that an empty field does not look filled in.
    for (QLineEdit* edit : {mobileText, passwdText}) {
        // A changed copy of the field's own palette is set back, so the other colours stay as they
        // were.
        QPalette palette = edit->palette();
        palette.setColor(QPalette::PlaceholderText, QColor(0x7d, 0x87, 0x98));
        edit->setPalette(palette);
    }
}

// Passing rect() offers the whole window as the drag area. Presses that a button or text field
// accepts do not get here.
void LoginWindow::mousePressEvent(QMouseEvent* event)
{
    dragUtil.onMousePress(this, rect(), event);
}

void LoginWindow::mouseMoveEvent(QMouseEvent* event)
{
    dragUtil.onMouseMove(this, event);
}

void LoginWindow::mouseReleaseEvent(QMouseEvent* event)
{
    dragUtil.onMouseRelease(event);
}
