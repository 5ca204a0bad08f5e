/*
 * Draws a control with a stretched picture, or a plain background, and text on top. The setters
 * only store values and ask for a repaint; paintEvent later draws from what is stored. A dropped
 * file goes from dropEvent through dropFiles to SetBitmapFile and SetBitmap, and a refusal or
 * failed read on the way leaves the old picture in place.
 */
#include "CxStatic.h"

#include "MemDC.h"

#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

namespace {
// The longest dropped file name accepted, counted in QString's 16-bit units.
constexpr int kMaxPath = 260;

QStringList localFiles(const QMimeData* mime)
{
    QStringList files;
    if (!mime)
        return files;
    // Addresses that are not local files stay in the list as text, so they still count in the
    // one-file check of isBitmapDrop.
    for (const QUrl& url : mime->urls())
        files << (url.isLocalFile() ? url.toLocalFile() : url.toString());
    return files;
}
} // namespace

CxStatic::CxStatic(QWidget* parent)
    : QWidget(parent), m_crText(palette().color(QPalette::WindowText)),
      m_crBackground(palette().color(QPalette::Button)), m_font(font())
{
    // Only the drawing below paints the control.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(true);
}

void CxStatic::SetWindowText(const QString& text)
{
    m_strText = text;
    update();
}

// A null bitmap switches the picture off, and paintEvent then fills with the background colour.
void CxStatic::SetBitmap(const QPixmap& bitmap, const QString& source)
{
    m_bitmap = bitmap;
    m_bHasBitmap = !bitmap.isNull();
    m_nBmpWidth = bitmap.width();
    m_nBmpHeight = bitmap.height();
    m_strResource = source;
    update();
}

bool CxStatic::SetBitmapFile(const QString& fileName)
{
    QImageReader reader(fileName, "BMP");
    const QImage image = reader.read();
    if (image.isNull())
        return false;
    SetBitmap(QPixmap::fromImage(image), fileName);
    return true;
}

bool CxStatic::isBitmapDrop(const QStringList& files)
{
    if (files.size() != 1)
        return false;
    const QString& name = files.first();
    // Only the part from the last dot counts: "photo.BMP" gives ".BMP" and passes, "a.bmp.txt"
    // gives ".txt" and fails, and a name without a dot gives -1 and fails.
    const int dot = name.lastIndexOf('.');
    return name.size() <= kMaxPath && dot >= 0 &&
           name.mid(dot).compare(QLatin1String(".bmp"), Qt::CaseInsensitive) == 0;
}

bool CxStatic::dropFiles(const QStringList& files)
{
    return isBitmapDrop(files) && SetBitmapFile(files.first());
}

void CxStatic::paintEvent(QPaintEvent*)
{
    QPainter target(this);
    const QRect client = rect();
    // Declared after target, so it is destroyed first, while the painter it was given still
    // exists.
    CXStaticSpace::CMemDC memDC(&target, client, m_crBackground);
    QPainter* p = memDC.painter();
    if (m_bHasBitmap) {
        // The picture's area, one pixel short of its width and height, stretched over the control.
        p->drawPixmap(client, m_bitmap, QRect(0, 0, m_nBmpWidth - 1, m_nBmpHeight - 1));
    } else {
        p->fillRect(client, m_crBackground);
    }
    // Drawn last so that the text lies over the picture.
    if (!m_strText.isEmpty()) {
        p->setFont(m_font);
        p->setPen(m_crText);
        p->drawText(client, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_strText);
    }
}

void CxStatic::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    update();
}

void CxStatic::mouseMoveEvent(QMouseEvent* event)
{
    qDebug().noquote() << QStringLiteral("OnMouseMove : %1 %2").arg(event->x()).arg(event->y());
    // The dialog under it drags the window.
    event->ignore();
}

// Takes any drag that carries addresses; whether it is a single .bmp file is decided only at the
// drop.
void CxStatic::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void CxStatic::dropEvent(QDropEvent* event)
{
    dropFiles(localFiles(event->mimeData()));
    event->acceptProposedAction();
}
