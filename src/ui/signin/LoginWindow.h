#pragma once

#include "MovableFramelessWindowUtil.h"
#include "OnLoginFinishedListener.h"
#include "OnStartListener.h"
#include "SignInHost.h"

#include <QDialog>

#include <string>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The frameless sign-in window. At construction it asks for the server time and then the web
// sign-in page addresses; it is shown by the update manager once the update check is over.
class LoginWindow : public QDialog, public OnLoginFinishedListener, public OnStartListener
{
    Q_OBJECT
public:
    explicit LoginWindow(SignInHost* appHost);

    void onLoginSuccess(const LoginUserInfo& info) override;
    void onLoginFailed(int code, const std::string& msg) override;
    void onGetServerTime() override;
    void onGetUrlSuc(int code, const CommonUrlInfo& info) override;

public slots:
    void doUserLogin();
    void doClickQQLoginBtn();
    void doClickWeChatLoginBtn();

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setupUi();
    // Runs VXGate for the request left in the hand-off block and signs in with what it returns
    // (LoginWindow_third.cpp). loginName: "QQ" or "WeChat".
    void processThirdLogin(const std::string& loginName);

    SignInHost* appHost;

    QGroupBox* loginBox = nullptr;
    QLineEdit* mobileText = nullptr;
    QLineEdit* passwdText = nullptr;
    QLabel* loginResLabel = nullptr;
    QPushButton* loginBtn = nullptr;
    QLabel* thirdpartLoginLabel = nullptr;
    QPushButton* wechatLoginBtn = nullptr;
    QPushButton* qqLoginBtn = nullptr;
    QWidget* loginHeadWidget = nullptr;
    QPushButton* loginMinBtn = nullptr;
    QPushButton* loginCloseBtn = nullptr;
    QLabel* logoLabel = nullptr;

    MovableFramelessWindowUtil<QDialog> dragUtil;
};
