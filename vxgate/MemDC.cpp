/*
 * Construction fills a pixmap and shifts its painter so rect's top-left lands at (0, 0);
 * destruction ends that painter before copying the pixmap out.
 */
#include "MemDC.h"

namespace CXStaticSpace {

CMemDC::CMemDC(QPainter* target, const QRect& rect, const QColor& background)
    : m_target(target), m_rect(rect), m_bitmap(rect.size().expandedTo(QSize(1, 1)))
{
    m_bitmap.fill(background);
    m_painter.begin(&m_bitmap);
    m_painter.setFont(target->font());
    m_painter.translate(-rect.topLeft());
}

CMemDC::~CMemDC()
{
    m_painter.end();
    m_target->drawPixmap(m_rect.topLeft(), m_bitmap);
}

} // namespace CXStaticSpace
