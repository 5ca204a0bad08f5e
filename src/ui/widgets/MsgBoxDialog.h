/*
 * The static showMsgBox creates, shows and deletes one box per call, while the slots and
 * closeEvent carry the user's choice back to it.
 */
#pragma once

#include "MovableFramelessWindowUtil.h"

#include <QMainWindow>

class QEventLoop;
class QLabel;
class QPushButton;
class QWidget;

// Modal OK/cancel box that waits in a nested event loop: 1 for OK, 2 for cancel or close.
class MsgBoxDialog : public QMainWindow
{
    Q_OBJECT
public:
    explicit MsgBoxDialog(QWidget* parent = nullptr);
    ~MsgBoxDialog() override;

    static int showMsgBox(QWidget* parent, const QString& message, const QString& title);

public slots:
    void sureBtnClicked();
    void cancelBtnClicked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setupUi();

    // Starts as cancel, so closing the window without pressing a button gives 2.
    int result = 2;
    // Created by showMsgBox and owned by the box; stays null in a box built directly through the
    // constructor.
    QEventLoop* eventLoop = nullptr;
    MovableFramelessWindowUtil<QMainWindow> dragUtil;

    QWidget* noticeHeadWidget = nullptr;
    QLabel* noticeHeadLabel = nullptr;
    QPushButton* closeNoticeBtn = nullptr;
    QLabel* notice2Label = nullptr;
    QPushButton* noticeSureBtn = nullptr;
    QPushButton* noticeCancelBtn = nullptr;
};
