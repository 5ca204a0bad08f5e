/*
 * Builds one row of the source list and passes its button clicks on. Editing and deleting go to
 * the SourceRowHost window under the source's name, while visibility is switched directly in
 * vxmedia. The constructor lays out the child widgets, connects them and creates the list item
 * that the caller puts into the list. Deletion is queued, since carrying it out destroys the row
 * itself.
 */
#include "SourceItemWidget.h"

#include <QLabel>
#include <QListWidgetItem>
#include <QPushButton>

#include <vxmedia.h>

SourceItemWidget::SourceItemWidget(SourceRowHost* window, const std::string& sourceName,
                                   int sourceType)
    : QWidget(nullptr), mMainWindow(window), mSourceName(sourceName), mSourceType(sourceType)
{
    // Has to come first: the label and the buttons are null until it has run.
    setupForm();
    // Type 1 is the camera, labelled with the prefix, a dash and the window's camera name. The
    // two-argument arg() fills both places in one pass, so a name that itself contains "%1" is
    // left as it is.
    if (mSourceType == 1) {
        const QString name = mMainWindow ? mMainWindow->cameraName() : QString();
        sourceNameLabel->setText(QStringLiteral("%1-%2").arg(QStringLiteral("摄像头"), name));
    }
    // These connections are matched by name at run time, so renaming a slot still compiles but
    // leaves its button dead.
    connect(editSourceBtn, SIGNAL(clicked()), this, SLOT(editSourceBtnClicked()));
    connect(delSourceBtn, SIGNAL(clicked()), this, SLOT(delSourceBtnClicked()));
    connect(visiableBtn, SIGNAL(clicked()), this, SLOT(visiableBtnClicked()));
    for (QPushButton* button : {delSourceBtn, editSourceBtn, visiableBtn})
        button->setCursor(Qt::PointingHandCursor);
    mItem = new QListWidgetItem();
    // The same size as the form in setupForm; change the two together or the row will not fit its
    // place in the list.
    mItem->setSizeHint(QSize(299, 24));
}

SourceItemWidget::~SourceItemWidget()
{
    // Deleting a QListWidgetItem takes it out of its list. The list must not have deleted the item
    // before this, as QListWidget::clear() would, or it would be freed twice.
    delete mItem;
    mItem = nullptr;
}

void SourceItemWidget::setupForm()
{
    setObjectName(QStringLiteral("listItemWidget"));
    resize(299, 24);
    setWindowTitle(QStringLiteral("Form"));

    sourceNameLabel = new QLabel(this);
    sourceNameLabel->setObjectName(QStringLiteral("sourceNameLabel"));
    sourceNameLabel->setGeometry(14, 2, 160, 18);

    editSourceBtn = new QPushButton(this);
    editSourceBtn->setObjectName(QStringLiteral("editSourceBtn"));
    editSourceBtn->setGeometry(200, 2, 18, 18);

    delSourceBtn = new QPushButton(this);
    delSourceBtn->setObjectName(QStringLiteral("delSourceBtn"));
    delSourceBtn->setGeometry(228, 2, 13, 18);

    visiableBtn = new QPushButton(this);
    visiableBtn->setObjectName(QStringLiteral("visiableBtn"));
    visiableBtn->setGeometry(252, 3, 18, 16);
}

void SourceItemWidget::editSourceBtnClicked()
{
    if (mMainWindow)
        mMainWindow->editSource(mSourceName, mSourceType);
}

void SourceItemWidget::delSourceBtnClicked()
{
    // The window destroys this row, so the call waits until the button's click has returned:
    // a widget deleted inside its own child's signal would be used after its deletion.
    if (!mMainWindow)
        return;
    // The window's own event queue when it is a QObject (the main window always is), so the call
    // is dropped only with the window.
    auto* windowObject = dynamic_cast<QObject*>(mMainWindow);
    QMetaObject::invokeMethod(
        windowObject ? windowObject : this,
        [window = mMainWindow, name = mSourceName] { window->delSourceFromList(name); },
        Qt::QueuedConnection);
}

void SourceItemWidget::visiableBtnClicked()
{
    // Holds the state before the switch, so the picture shows what the next press will do: a
    // source that was visible is now hidden and its button gets showSource.
    const bool visible = core_source_visible(mSourceName.c_str());
    core_set_source_visible(mSourceName.c_str(), !visible);
    const QString picture = visible ? QStringLiteral("showSource") : QStringLiteral("hideSource");
    visiableBtn->setStyleSheet(
        QStringLiteral("QPushButton{background:url(./images/%1.png) center no-repeat;} \t\t\t"
                       "QPushButton:hover{background:url(./images/%1-hover.png) no-repeat;}")
            .arg(picture));
}
