#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRect>

namespace CXStaticSpace {

// Off-screen drawing for CxStatic: everything is drawn into a pixmap of the rectangle's size,
// which is copied to the target in one go when the context closes, so the control never shows a
// half-drawn state.
class CMemDC
{
public:
    CMemDC(QPainter* target, const QRect& rect, const QColor& background);
    ~CMemDC();

    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;

    // Draws in the target's coordinates.
    QPainter* painter() { return &m_painter; }

private:
    QPainter* m_target;
    QRect m_rect;
    QPixmap m_bitmap;
    QPainter m_painter;
};

} // namespace CXStaticSpace
