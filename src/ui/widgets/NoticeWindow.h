#pragma once

#include "MovableFramelessWindowUtil.h"
#include "Singleton.h"

#include <QMainWindow>

class QLabel;
class QPushButton;

// The process-wide notice box of the error paths: one or two centred lines and an OK button.
// Application-modal while visible, but shown without waiting. Reached through
// Singleton<NoticeWindow>::getInstance(); never deleted.
class NoticeWindow : public QMainWindow, public Singleton<NoticeWindow>
{
    Q_OBJECT

public:
    ~NoticeWindow() override;

    // Fills and shows the box; returns at once. An empty line2 gives the one-line layout.
    // keepCancel false hides the cancel button and centres OK; true shows both at their places.
    void showNotice(const QString& line1, const QString& line2, bool keepCancel);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    friend class Singleton<NoticeWindow>;
    NoticeWindow();
    void setupForm();

    QWidget* mHeadWidget = nullptr;
    QLabel* mHeadLabel = nullptr;
    QPushButton* mCloseBtn = nullptr;
    QPushButton* mSureBtn = nullptr;
    QPushButton* mCancelBtn = nullptr;
    QLabel* mLine1Label = nullptr;
    QLabel* mLine2Label = nullptr;
    MovableFramelessWindowUtil<QMainWindow> mMoveUtil;
};
