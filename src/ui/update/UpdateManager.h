#pragma once

#include "AppUpdateInfo.h"
#include "DownloadProgressWindow.h"
#include "MovableFramelessWindowUtil.h"
#include "OnAppUpdateListener.h"

#include <QFile>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QTimer>

class QLabel;
class QNetworkReply;
class QPushButton;
class QWidget;

// Client update: asks "v1/version/client" when created; offers an update in its own window or
// hands over to the sign-in window; downloads the installer, checks its MD5 against the reply,
// starts it and ends the program.
class UpdateManager : public QMainWindow, public OnAppUpdateListener
{
    Q_OBJECT
public:
    explicit UpdateManager(QWidget* loginWindow);
    ~UpdateManager() override;

    void onAppCheckUpdate(int code, const std::string& msg, const AppUpdateInfo& info) override;

    void startDownload();
    std::string GetFileMd5();

    // A download that brings no byte for stallMs ends as a failure; one that would write more
    // than capBytes (or more than the size its reply announces) too. Defaults: 60 s and 1 GiB;
    // tests shorten them. For the downloads started from now on.
    static void setDownloadLimits(int stallMs, qint64 capBytes);

public slots:
    void replyReadyRead();
    void downloadProgress(qint64 readedBytes, qint64 totalBytes);
    void replyFinished();
    void downTimerout();
    void sureUpdateBtnClicked();
    void cancelUpdateBtnClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setupUi();
    void showLoginWindow();
    // Ends the download in flight as a failure: logged, the file removed, the sign-in window.
    void failDownload(const char* why);

    QWidget* updateHeadWidget = nullptr;
    QLabel* updateTitleLabel = nullptr;
    QPushButton* closeUpdateBtn = nullptr;
    QWidget* updateTailWidget = nullptr;
    QPushButton* sureUpdateBtn = nullptr;
    QPushButton* cancelUpdateBtn = nullptr;
    QPushButton* updateImageBtn = nullptr;

    MovableFramelessWindowUtil<QMainWindow> dragUtil;
    QWidget* loginWindow;
    AppUpdateInfo updateInfo;
    QNetworkAccessManager networkManager;
    QNetworkReply* reply = nullptr;
    QTimer downTimer;
    // Restarted by every byte that arrives; its expiry ends the download.
    QTimer stallTimer;
    bool aborted = false;
    bool failed = false;
    qint64 written = 0;
    qint64 writeLimit = 0;
    DownloadProgressWindow downloadWindow;
    QString mLocalFileName;
    QFile downloadFile;
};
