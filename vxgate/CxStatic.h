#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

// A static strip drawn by the program itself: a picture stretched over the whole control, then
// its text. One dropped .bmp file replaces the picture.
class CxStatic : public QWidget
{
    Q_OBJECT
public:
    explicit CxStatic(QWidget* parent = nullptr);

    void SetWindowText(const QString& text);
    QString text() const { return m_strText; }

    // Takes the picture (an image file or a ":/" resource); the control keeps its size.
    void SetBitmap(const QPixmap& bitmap, const QString& source = {});
    // Loads a bitmap file from disk and shows it; false (the old picture stays) when it does not
    // load.
    bool SetBitmapFile(const QString& fileName);

    bool hasBitmap() const { return m_bHasBitmap; }
    QSize bitmapSize() const { return QSize(m_nBmpWidth, m_nBmpHeight); }
    QString bitmapSource() const { return m_strResource; }

    // The drop rule: exactly one file whose name (at most 260 characters) ends in ".bmp" after its
    // last ".", in any letter case.
    static bool isBitmapDrop(const QStringList& files);
    // Applies a drop of these local files; true when the picture changed.
    bool dropFiles(const QStringList& files);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QString m_strText;
    QColor m_crText;
    QColor m_crBackground;
    QPixmap m_bitmap;
    bool m_bHasBitmap = false;
    int m_nBmpWidth = 0;
    int m_nBmpHeight = 0;
    QString m_strResource;
    QFont m_font;
};
