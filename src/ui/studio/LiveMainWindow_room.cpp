// Main window: shown after every sign-in; the room-message client, co-host polling and the room
// page. The decisions are RoomPlan's; its clock also sets the pauses, so a test can run them fast.
#include "LiveMainWindow.h"

#include "ApiAddress.h"
#include "AppConfig.h"
#include "BleLog.h"
#include "ChatClient.h"
#include "NoticeWindow.h"
#include "ObsCoreWrapper.h"
#include "RoomPlan.h"
#include "RsaEncryptor.h"
#include "SystemUtil.h"
#include "UserInfo.h"
#include "WebApi.h"

#include <QDebug>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

namespace {

const char* kRoomCheckRetryName = "roomCheckRetry";

int pauseMs(int seconds)
{
    return static_cast<int>(RoomPlan::clock()->length(seconds).count());
}

// The single-shot timer that asks a failed room check again. One per window, so a sign-in
// during a pending retry does not start a second chain of requests.
QTimer* roomCheckRetry(LiveMainWindow* window)
{
    auto* timer =
        window->findChild<QTimer*>(QLatin1String(kRoomCheckRetryName), Qt::FindDirectChildrenOnly);
    if (timer)
        return timer;
    timer = new QTimer(window);
    timer->setObjectName(QLatin1String(kRoomCheckRetryName));
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, window, [window] {
        // Signed out (or closing) meanwhile: the next sign-in asks afresh.
        if (window->isVisible())
            WebApi::checkEnterRoom(window);
    });
    return timer;
}

} // namespace

void LiveMainWindow::showMain()
{
    show();
    setUserAvatar();
    WebApi::getPublicKey(this, true);
    // This check supersedes a retry still pending from before a sign-out.
    roomCheckRetry(this)->stop();
    WebApi::checkEnterRoom(this);
    addExistSource();
}

void LiveMainWindow::onGetPublicKey(int code, const std::string& pubKey, bool noEnter)
{
    if (code != 200) {
        LOG_ERROR("getPubKey error,code=%d", code);
        NoticeWindow::getInstance()->showNotice(
            QStringLiteral("getPublicKey error,code=%1").arg(code),
            QStringLiteral("请检查网络是否正常"), false);
        return;
    }
    AppConfig::getInstance()->pubKey = pubKey;
    if (!noEnter)
        doEnterRoom();
}

void LiveMainWindow::onCheckEnterRoom(int code, const RoomServerInfo& info)
{
    // A reply that arrives after sign-out (or during the close) must not connect a signed-out
    // host to the room; the next sign-in asks again.
    if (!isVisible()) {
        LOG_INFO("checkEnterRoom reply code=%d after sign-out ignored", code);
        return;
    }
    if (code != 200) {
        LOG_ERROR("onCheckEnterRoom error");
        // A timer, not a sleep: the window keeps working while the platform fails.
        roomCheckRetry(this)->start(pauseMs(RoomPlan::kRoomCheckRetrySeconds));
        return;
    }
    // The old client (and its thread) is gone before the new one exists.
    delete mChatClient;
    mChatClient = nullptr;
    mChatHost = info.serverDomain;
    mChatPort = std::to_string(info.dataPort);
    mChatClient = new ChatClient(mChatHost, mChatPort, this, RoomPlan::clock());
}

void LiveMainWindow::timerTimeOut()
{
    const std::shared_ptr<const ChatClock> clock = RoomPlan::clock();
    mTimer.start(pauseMs(RoomPlan::kTickSeconds));
    if (!mChatClient)
        return;

    if (mChatClient->sendHeartPacket()) {
        ++mChatFailedTimes;
        LOG_INFO("delete mChatClient,chatClient failedTimes=%d", mChatFailedTimes);
        mChatClient->setStop();
        delete mChatClient;
        mChatClient = nullptr;
        mChatClient = new ChatClient(mChatHost, mChatPort, this, clock);
    }

    const int64_t now = clock->now();
    if (RoomPlan::pkPollDue(isLiving(), now, mLastPkInfoTime, mChatFailedTimes)) {
        mLastPkInfoTime = now;
        WebApi::getPkInfo(this);
        qDebug() << "getPkInfo";
    }
}

void LiveMainWindow::onGetPkInfo(int code, const PkInfo& info)
{
    switch (RoomPlan::pkReply(code)) {
    case RoomPlan::PkAction::Attach: {
        const std::string channelId = RoomPlan::pkChannel(info.launchUserId, info.pkUserId);
        LOG_INFO("pk is running, joinchannel,channelId=%s", channelId.c_str());
        addAgoraFilter(channelId, UserInfo::getInstance()->userId);
        break;
    }
    case RoomPlan::PkAction::Keep:
        break;
    case RoomPlan::PkAction::Remove:
        LOG_ERROR("getPkInfo error,code=%d", code);
        removeAgoraFilter();
        break;
    }
}

void LiveMainWindow::enterRoomBtnClicked()
{
    if (AppConfig::getInstance()->pubKey.empty()) {
        LOG_INFO("publickey empty,try to get publickey");
        WebApi::getPublicKey(this, false);
        return;
    }
    doEnterRoom();
}

void LiveMainWindow::doEnterRoom()
{
    // The token carries the session id: it goes only to the platform's own hosts, over https.
    const std::string& roomUrl = AppConfig::getInstance()->enterRoomUrl;
    if (!ApiAddress::isRoomPageAddress(roomUrl)) {
        LOG_ERROR("enterRoomUrl=%s is not an https address of the platform, room page not opened",
                  roomUrl.substr(0, roomUrl.find('?')).c_str());
        NoticeWindow::getInstance()->showNotice(QStringLiteral("enterRoomUrl error"), QString(),
                                                false);
        return;
    }
    const UserInfo* user = UserInfo::getInstance();
    const std::string text = RoomPlan::roomTokenText(user->userId, user->sessionId, user->programId,
                                                     getRandom(10, 10000));
    const std::string& pubKey = AppConfig::getInstance()->pubKey;

    RsaEncryptor encryptor;
    if (!encryptor.setPubKey(pubKey)) {
        LOG_ERROR("rsaCypher setPubKey error,pubKey=%s", pubKey.c_str());
        NoticeWindow::getInstance()->showNotice(QStringLiteral("rsaCypher setPubKey error"),
                                                QString(), false);
        return;
    }
    const std::string token = encryptor.encrypt(text);
    if (token.empty()) {
        LOG_ERROR("rsa加密失败,pubKey=%s", pubKey.c_str());
        NoticeWindow::getInstance()->showNotice(QStringLiteral("rsa加密失败,请重新登录"), QString(),
                                                false);
        return;
    }
    const std::string address = RoomPlan::roomPageAddress(roomUrl, token);
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(address.c_str()), QUrl::TolerantMode));
}
