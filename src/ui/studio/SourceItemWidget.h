#pragma once

#include "SourceRowHost.h"

#include <QWidget>

#include <string>

class QLabel;
class QListWidgetItem;
class QPushButton;

// One row of the main window's source list: the source's name and buttons to edit, delete and
// show or hide it. The row owns its list item; deleting the row takes the item out of the list.
class SourceItemWidget : public QWidget
{
    Q_OBJECT

public:
    SourceItemWidget(SourceRowHost* window, const std::string& sourceName, int sourceType);
    ~SourceItemWidget() override;

    QListWidgetItem* item() const { return mItem; }

public slots:
    void editSourceBtnClicked();
    void delSourceBtnClicked();
    void visiableBtnClicked();

private:
    void setupForm();

    SourceRowHost* mMainWindow = nullptr;
    QListWidgetItem* mItem = nullptr;
    QLabel* sourceNameLabel = nullptr;
    QPushButton* editSourceBtn = nullptr;
    QPushButton* delSourceBtn = nullptr;
    QPushButton* visiableBtn = nullptr;
    std::string mSourceName;
    int mSourceType = 0;
};
