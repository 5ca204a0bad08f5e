// Main window: shown after every sign-in; the room-message client, co-host polling and the room
// page. The room and co-host operations are still empty: they log and change nothing.
#include "LiveMainWindow.h"

#include "BleLog.h"
#include "WebApi.h"

void LiveMainWindow::showMain()
{
    show();
    setUserAvatar();
    WebApi::getPublicKey(this, true);
    WebApi::checkEnterRoom(this);
    addExistSource();
}

void LiveMainWindow::timerTimeOut()
{
    mTimer.start(2000);
}

void LiveMainWindow::enterRoomBtnClicked()
{
    LOG_INFO("enter room requested");
}

void LiveMainWindow::doEnterRoom() {}

void LiveMainWindow::onGetPublicKey(int code, const std::string& /*pubKey*/, bool /*noEnter*/)
{
    LOG_INFO("getPublicKey reply code=%d", code);
}

void LiveMainWindow::onCheckEnterRoom(int code, const RoomServerInfo& /*info*/)
{
    LOG_INFO("checkEnterRoom reply code=%d", code);
}

void LiveMainWindow::onGetPkInfo(int code, const PkInfo& /*info*/)
{
    LOG_INFO("getPkInfo reply code=%d", code);
}
