/*
 * Asks the server for a newer version, downloads its installer, checks the MD5 digest, then starts
 * the installer and ends this process. When there is no update, or the user skips it, the login
 * window is shown instead. A non-null reply marks a running download, whose end is handled in
 * replyFinished; the failed and aborted flags tell it which way the download went. Two timers
 * watch the transfer: downTimer for a slow start, stallTimer for silence between pieces of data.
 */
#include "UpdateManager.h"

#include "BleLog.h"
#include "HttpRequest.h"
#include "Md5.h"
#include "PathManager.h"
#include "WebApi.h"

#include <QIcon>
#include <QLabel>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace {
// One minute without data. Atomic, like the cap below, so the limits can be set from a thread
// other than the one downloading.
std::atomic<int> gStallLimitMs{60000};
// 2 to the power 30, or 1073741824 bytes (1 GiB).
std::atomic<qint64> gSizeCapBytes{qint64(1) << 30};
} // namespace

// The cap is copied when a download starts, so a new value counts from the next one. The stall
// limit is read again with each piece of data and so also affects a running download.
void UpdateManager::setDownloadLimits(int stallMs, qint64 capBytes)
{
    gStallLimitMs = stallMs;
    gSizeCapBytes = capBytes;
}

UpdateManager::UpdateManager(QWidget* loginWindow) : QMainWindow(nullptr), loginWindow(loginWindow)
{
    setupUi();
    setWindowIcon(QIcon(QStringLiteral("./images/logo.png")));
    setWindowTitle(QStringLiteral("VX直播伴侣"));
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    for (QPushButton* button : {sureUpdateBtn, cancelUpdateBtn, closeUpdateBtn})
        button->setCursor(Qt::PointingHandCursor);

    // Not single-shot: once started it fires every two seconds until stopped.
    connect(&downTimer, &QTimer::timeout, this, &UpdateManager::downTimerout);
    stallTimer.setSingleShot(true);
    connect(&stallTimer, &QTimer::timeout, this, [this] {
        LOG_ERROR("download stalled: no data for %d ms", stallTimer.interval());
        failDownload("stalled");
    });
    connect(sureUpdateBtn, &QPushButton::clicked, this, &UpdateManager::sureUpdateBtnClicked);
    connect(cancelUpdateBtn, &QPushButton::clicked, this, &UpdateManager::cancelUpdateBtnClicked);
    connect(closeUpdateBtn, &QPushButton::clicked, this, [this] {
        // The explicit this-> is needed: the bare name would mean the constructor's parameter,
        // which the lambda does not capture.
        if (!this->loginWindow->isVisible())
            this->loginWindow->show();
        close();
    });

    // Sent last, when the widgets and connections that the answer relies on are in place.
    WebApi::appCheckUpdate(this);
}

UpdateManager::~UpdateManager()
{
    if (reply) {
        // Disconnect before abort: abort() emits finished() at once, and replyFinished would
        // otherwise run on an object being destroyed and bring up windows.
        reply->disconnect(this);
        reply->abort();
    }
}

void UpdateManager::setupUi()
{
    setObjectName(QStringLiteral("updateWindow"));
    resize(440, 320);

    updateHeadWidget = new QWidget(this);
    updateHeadWidget->setObjectName(QStringLiteral("updateHeadWidget"));
    updateHeadWidget->setGeometry(0, 0, 440, 34);

    updateTitleLabel = new QLabel(QStringLiteral("VX直播伴侣"), updateHeadWidget);
    updateTitleLabel->setObjectName(QStringLiteral("updateTitleLabel"));
    updateTitleLabel->setGeometry(12, 9, 113, 18);

    closeUpdateBtn = new QPushButton(updateHeadWidget);
    closeUpdateBtn->setObjectName(QStringLiteral("closeUpdateBtn"));
    closeUpdateBtn->setGeometry(413, 10, 15, 15);

    updateTailWidget = new QWidget(this);
    updateTailWidget->setObjectName(QStringLiteral("updateTailWidget"));
    updateTailWidget->setGeometry(0, 268, 440, 52);

    sureUpdateBtn = new QPushButton(QStringLiteral("下载最新版本"), updateTailWidget);
    sureUpdateBtn->setObjectName(QStringLiteral("sureUpdateBtn"));
    sureUpdateBtn->setGeometry(88, 8, 120, 36);

    cancelUpdateBtn = new QPushButton(QStringLiteral("跳过此次更新"), updateTailWidget);
    cancelUpdateBtn->setObjectName(QStringLiteral("cancelUpdateBtn"));
    cancelUpdateBtn->setGeometry(232, 8, 120, 36);

    updateImageBtn = new QPushButton(this);
    updateImageBtn->setObjectName(QStringLiteral("updateImageBtn"));
    updateImageBtn->setGeometry(110, 63, 230, 180);
}

void UpdateManager::showLoginWindow()
{
    loginWindow->show();
}

void UpdateManager::onAppCheckUpdate(int code, const std::string& /*msg*/,
                                     const AppUpdateInfo& info)
{
    // This code repeats the check after half a second; neither window is shown until a different
    // answer arrives.
    if (code == -12) {
        LOG_ERROR("timestamp error");
        QThread::msleep(500);
        WebApi::appCheckUpdate(this);
        return;
    }
    // A failed check is treated like "no update", so trouble with the update service does not keep
    // the user from signing in.
    if (code != 200 || info.updateType == "NO") {
        LOG_INFO("appCheckUpdate code=%d,updateType=%s", code, info.updateType.c_str());
        showLoginWindow();
        return;
    }
    // Kept for later: startDownload needs the address, replyFinished the expected digest.
    updateInfo = info;
    // A forced update leaves the download button as the only one and centres it: (440 - 120) / 2
    // moves it from x = 88 to x = 160.
    if (info.updateType == "FORCE") {
        closeUpdateBtn->hide();
        cancelUpdateBtn->hide();
        sureUpdateBtn->move((updateTailWidget->width() - sureUpdateBtn->width()) / 2,
                            sureUpdateBtn->y());
    }
    show();
}

void UpdateManager::sureUpdateBtnClicked()
{
    startDownload();
}

void UpdateManager::cancelUpdateBtnClicked()
{
    // Shown before this window closes, because by default Qt quits the application when its last
    // visible window is closed.
    showLoginWindow();
    close();
}

void UpdateManager::startDownload()
{
    // One download at a time: a second one would write into the same file and spoil it.
    if (reply)
        return;
    // Flags and counter still hold the previous attempt's values; a leftover failed would make
    // replyReadyRead drop all the data.
    aborted = false;
    failed = false;
    written = 0;

    // The package is code we are about to run: only an https address, verified like the web
    // API's, may bring it.
    const QUrl address(QString::fromStdString(updateInfo.pkgUrl), QUrl::TolerantMode);
    // QUrl turns the scheme into lower case, so an address written with HTTPS passes as well.
    if (!address.isValid() || address.scheme() != QLatin1String("https") ||
        address.host().isEmpty()) {
        LOG_ERROR("url=%s is not an https address, no download", updateInfo.pkgUrl.c_str());
        showLoginWindow();
        close();
        return;
    }

    mLocalFileName = QStringLiteral("%1/%2").arg(
        QString::fromStdString(PathManager::getUpdateDir()), QStringLiteral("VXAssistSetup.exe"));
    downloadFile.setFileName(mLocalFileName);
    LOG_INFO("downLocalFileName=%s", mLocalFileName.toUtf8().constData());
    // The file name is fixed and WriteOnly empties an existing file, so nothing of an earlier
    // package remains in the new one.
    if (!downloadFile.open(QIODevice::WriteOnly)) {
        showLoginWindow();
        close();
        return;
    }
    LOG_INFO("url=%s,newVersion=%s startDownload", updateInfo.pkgUrl.c_str(),
             updateInfo.newVersion.c_str());
    // If no progress is reported within two seconds, downTimerout brings up the login window while
    // the download goes on.
    downTimer.start(2000);
    writeLimit = gSizeCapBytes.load();
    stallTimer.start(gStallLimitMs.load());

    QNetworkRequest request(address);
    request.setSslConfiguration(HttpRequest::sslConfiguration());
    // A redirect could lead anywhere, plain http included: it is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // The signals are delivered from the event loop, so connecting after get() misses none of
    // them.
    reply = networkManager.get(request);
    connect(reply, &QNetworkReply::finished, this, &UpdateManager::replyFinished);
    connect(reply, &QNetworkReply::downloadProgress, this, &UpdateManager::downloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, &UpdateManager::replyReadyRead);
}

void UpdateManager::replyReadyRead()
{
    if (!reply || failed)
        return;
    // Each arrival of data restarts the countdown, so a slow download may take any time as long as
    // it never falls silent for the whole limit.
    stallTimer.start(gStallLimitMs.load());
    // What is written stays within the size the reply announced, and within the cap.
    bool sized = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&sized);
    // An announced 5000000 bytes makes that the limit; with no announced length, or one above the
    // cap, the cap applies.
    const qint64 limit = sized && announced >= 0 ? std::min(announced, writeLimit) : writeLimit;
    const QByteArray bytes = reply->readAll();
    // Checked before writing, so the file never grows past the limit; reaching it exactly is
    // allowed.
    if (written + bytes.size() > limit) {
        LOG_ERROR("download larger than %lld bytes", static_cast<long long>(limit));
        failDownload("too large");
        return;
    }
    written += bytes.size();
    downloadFile.write(bytes);
}

void UpdateManager::failDownload(const char* why)
{
    // The first failure wins; later calls for the same download do nothing.
    if (!reply || failed)
        return;
    // Must be set before abort(), which runs replyFinished inside the call and has it choose its
    // branch by this flag. Afterwards reply is null, so a caller must not touch it again.
    failed = true;
    stallTimer.stop();
    downTimer.stop();
    LOG_ERROR("url=%s download failed (%s)", updateInfo.pkgUrl.c_str(), why);
    // abort() reports finished() at once; replyFinished completes the failure.
    reply->abort();
}

void UpdateManager::downloadProgress(qint64 readedBytes, qint64 totalBytes)
{
    // A download ended as a failure reports no more progress (its abort may report a size 0).
    if (failed)
        return;
    // An announced size of 0 means there is no package to fetch. It must also be dealt with before
    // the division below.
    if (totalBytes == 0) {
        aborted = true;
        if (reply)
            reply->abort();
        if (downTimer.isActive())
            downTimer.stop();
        return;
    }
    // The first progress ends the slow-start watch; stallTimer keeps running.
    if (downTimer.isActive())
        downTimer.stop();
    // An unknown size (-1) gives a negative percent; keep it negative when narrowing to int.
    const qint64 percent = readedBytes * 100 / totalBytes;
    // 50 of 200 bytes gives 25. With an unknown size, 5000 bytes read gives -500000, clamped to
    // -1, which the bar ignores.
    downloadWindow.setProgress(static_cast<int>(qBound<qint64>(-1, percent, 101)));
    downloadWindow.show();
    // From the first progress on, the progress window takes the place of this one.
    if (isVisible())
        close();
}

void UpdateManager::downTimerout()
{
    LOG_ERROR("downTimer timeout");
    // Repeats every two seconds until progress or the end of the download stops the timer, so it
    // acts only while the login window is hidden.
    if (!loginWindow->isVisible())
        showLoginWindow();
}

void UpdateManager::replyFinished()
{
    downloadFile.flush();
    if (reply) {
        // deleteLater, because this runs inside a signal of the reply itself. Clearing the pointer
        // lets startDownload run again.
        reply->deleteLater();
        reply = nullptr;
    }
    // The download is over: nothing is left for the watchdogs to wait for.
    downTimer.stop();
    stallTimer.stop();

    // The reply's own error is not looked at here. A connection that breaks midway sets neither
    // flag and goes on to the digest check, where the incomplete file does not match.
    if (failed) {
        downloadFile.close();
        downloadFile.remove();
        showLoginWindow();
        downloadWindow.close();
        if (isVisible())
            close();
        return;
    }
    if (aborted) {
        downloadFile.close();
        downloadFile.remove();
        return;
    }
    downloadFile.close();
    // The file is closed first, so the digest covers what was really written to disk.
    const std::string local = GetFileMd5();
    // An empty digest (none given, or a package that cannot be read) never matches.
    if (local.empty() || updateInfo.md5Value.empty() || local != updateInfo.md5Value) {
        // The comparison is exact, so the server's digest must use the same letter case as toHex
        // produces.
        LOG_ERROR("local fileMd5=%s,server filemd5=%s is not equal", local.c_str(),
                  updateInfo.md5Value.c_str());
        showLoginWindow();
        downloadWindow.close();
        return;
    }
    downloadWindow.close();
    // The installer was written as plain data; it may run only now that its digest matched.
    downloadFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                QFileDevice::ExeOwner);
    // Started detached, so the installer outlives this process.
    QProcess::startDetached(mLocalFileName, QStringList());
    // _exit runs no destructors and does not flush stdio, so buffered output has to be written out
    // by hand first.
    std::fflush(nullptr);
    ::_exit(0);
}

// Returns the digest as hex text, or an empty string when the file cannot be opened or read;
// replyFinished treats that as a mismatch.
std::string UpdateManager::GetFileMd5()
{
    QFile file(mLocalFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR("mLocalFileName=%s read error", mLocalFileName.toUtf8().constData());
        return std::string();
    }
    // In pieces: the package is never held in memory whole.
    Md5Context ctx;
    md5Init(ctx);
    char chunk[64 * 1024];
    for (;;) {
        // A package of 150000 bytes is read as 65536, 65536 and 18928 bytes, and then 0 ends the
        // loop.
        const qint64 n = file.read(chunk, sizeof(chunk));
        // A read error discards what was hashed so far, so the digest of a partly read file is
        // never returned.
        if (n < 0) {
            LOG_ERROR("mLocalFileName=%s read error", mLocalFileName.toUtf8().constData());
            return std::string();
        }
        if (n == 0)
            break;
        md5Update(ctx, reinterpret_cast<const unsigned char*>(chunk), static_cast<unsigned>(n));
    }
    unsigned char digest[16];
    md5Final(ctx, digest);
    // The length is given explicitly because the raw digest may contain zero bytes, which would
    // cut a C string short.
    return toHex(std::string(reinterpret_cast<const char*>(digest), 16), 0);
}

void UpdateManager::mousePressEvent(QMouseEvent* event)
{
    dragUtil.onMousePress(this, rect(), event);
}

void UpdateManager::mouseMoveEvent(QMouseEvent* event)
{
    dragUtil.onMouseMove(this, event);
}

void UpdateManager::mouseReleaseEvent(QMouseEvent* event)
{
    dragUtil.onMouseRelease(event);
}
