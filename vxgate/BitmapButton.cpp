/*
 * Paints with smooth scaling, so a picture of another size than the button is not left jagged.
 */
#include "BitmapButton.h"

#include <QPainter>

void BitmapButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(rect(), m_picture);
}
