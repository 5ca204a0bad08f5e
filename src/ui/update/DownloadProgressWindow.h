#pragma once

#include "MovableFramelessWindowUtil.h"

#include <QMainWindow>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

// Small frameless window showing the progress of the update download; it has no close button.
class DownloadProgressWindow : public QMainWindow
{
public:
    DownloadProgressWindow();

    // Shows percent on the bar (as percent - 1: the bar runs from 0 to 99).
    void setProgress(int percent);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setupUi();

    QWidget* noticeHeadWidget = nullptr;
    QLabel* noticeHeadLabel = nullptr;
    QPushButton* closeNoticeBtn = nullptr;
    QLabel* notice1Label = nullptr;
    QProgressBar* downProgressBar = nullptr;

    MovableFramelessWindowUtil<QMainWindow> dragUtil;
};
