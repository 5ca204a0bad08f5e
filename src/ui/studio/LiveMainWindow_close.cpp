// Main window: the zipped logs sent after a broadcast and before closing, the expiry of old log
// files, sign-out, the close button with its ordered shutdown, and destruction.
#include "LiveMainWindow.h"

#include "BleLog.h"
#include "ChatClient.h"
#include "LiveTimeProcess.h"
#include "LogFiles.h"
#include "NoticeWindow.h"
#include "ObsCoreWrapper.h"
#include "PathManager.h"
#include "StatusBar.h"
#include "WebApi.h"

#include <QDebug>
#include <QFile>

#include <vxmedia.h>

#include <ctime>

namespace {

QString archivePath()
{
    return pathJoin(QString::fromUtf8(PathManager::getLogDir().c_str()),
                    QStringLiteral("tmpfile.zip"));
}

} // namespace

void LiveMainWindow::closeButtonClicked()
{
    if (isLiving()) {
        NoticeWindow::getInstance()->showNotice(QStringLiteral("请先结束直播，再关闭窗口!"),
                                                QString(), false);
        return;
    }
    hide();
    removeAgoraFilter();
    uploadFileLog(true);
}

void LiveMainWindow::uploadFileLog(bool closing)
{
    const QStringList files = {gLogger->getLogFilePath(),
                               QString::fromUtf8(PathManager::getObsLogFilePath().c_str())};
    const QString archive = archivePath();
    if (LogFiles::compress(archive, files)) {
        WebApi::uploadFile(archive.toStdString(), this, closing);
        return;
    }
    LOG_ERROR("filename=%s upload error,not exist", archive.toUtf8().constData());
    // Without an archive no reply would ever come, and a closing window would stay hidden with
    // the process running: finish the close without the upload.
    if (closing)
        finishClosing();
}

void LiveMainWindow::onUploadFile(int /*code*/, bool closing)
{
    qDebug() << "onUploadFile finished";
    LOG_INFO("onUploadFile finished");
    if (!closing)
        return;
    finishClosing();
}

void LiveMainWindow::finishClosing()
{
    shutdown();
    QFile::remove(archivePath());
    close();
    LOG_INFO("----------------------end----------------------");
}

void LiveMainWindow::removeFileLogs(const std::string& folder)
{
    LogFiles::removeExpired(folder, static_cast<int64_t>(time(nullptr)));
}

void LiveMainWindow::shutdown()
{
    core_source_filter_remove("camera", "agora_filter");
    save_all();
    delete mChatClient;
    mChatClient = nullptr;
    mStatusBar->stop();
    if (mTimer.isActive())
        mTimer.stop();
    close();
    // Quit on the last closed window does not fire while a notice box or another window of the
    // program is still open: end the event loop here.
    if (mAppHost)
        mAppHost->quitApplication();
}

void LiveMainWindow::loginOutTriggered()
{
    if (isLiving()) {
        NoticeWindow::getInstance()->showNotice(QStringLiteral("请先结束直播再退出登录"), QString(),
                                                false);
        return;
    }
    delete mChatClient;
    mChatClient = nullptr;
    // A co-host session ends with the host's sign-out: the camera must not go on being sent into
    // that channel, nor the next host inherit it. The client is gone first, so nothing puts the
    // layout back.
    removeAgoraFilter();
    hide();
    if (mAppHost)
        mAppHost->showSignIn();
}

LiveMainWindow::~LiveMainWindow()
{
    // A window destroyed without the close road or a sign-out still owns its room client, whose
    // thread must not outlive the window it reports to.
    delete mChatClient;
    mChatClient = nullptr;
    delete mLiveTimeProcess;
    mLiveTimeProcess = nullptr;
    delete mStatusBar;
    mStatusBar = nullptr;
    // The rows go before the form's list, each taking its list item with it.
    mSourceItemMap.clear();
}
