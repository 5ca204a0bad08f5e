// What the studio's tests (here and in tests/studio) share about the signed-in host: the user it
// signs in as, the request manager it waits on, and the notice box it reads.
#pragma once

#include "HttpManager.h"
#include "NoticeWindow.h"
#include "Singleton.h"
#include "TestHttpsServer.h"
#include "UserInfo.h"

#include <QLabel>
#include <QString>

namespace studiotest {

inline HttpManager* manager()
{
    return Singleton<HttpManager>::getInstance();
}

// The host as the sign-in leaves it, its avatar served by the scripted web API.
inline void signInHost(const vxtest::TestHttpsServer& server)
{
    UserInfo* user = UserInfo::getInstance();
    user->userId = "2002";
    user->programId = "1001";
    user->sessionId = "s-1";
    user->avatar = (server.baseUrl() + "avatar.jpg").toStdString();
}

// The notice box's lines while it is shown, else "".
inline QString noticeLine(int line)
{
    NoticeWindow* box = NoticeWindow::getInstance();
    if (!box->isVisible())
        return QString();
    QLabel* label = box->findChild<QLabel*>(line == 1 ? QStringLiteral("notice1Label")
                                                      : QStringLiteral("notice2Label"));
    return label && label->isVisible() ? label->text() : QString();
}

} // namespace studiotest
