#pragma once

#include <QMouseEvent>
#include <QPoint>
#include <QRect>

// Lets the host drag a frameless window by its free surface. The window forwards its mouse
// press, move and release events here; presses on buttons and other controls never reach the
// window, so they start no drag. T is the type as which the window passes itself
// (QMainWindow, QDialog or QWidget).
template <typename T> class MovableFramelessWindowUtil
{
public:
    virtual ~MovableFramelessWindowUtil() = default;

    void onMousePress(T* window, const QRect& windowRect, QMouseEvent* event)
    {
        Q_UNUSED(windowRect);
        const QPoint global = event->globalPos();
        pressX = global.x();
        pressY = global.y();
        const QPoint pos = window->pos();
        windowX = pos.x();
        windowY = pos.y();
        dragging = true;
    }

    void onMouseMove(T* window, QMouseEvent* event)
    {
        if (!dragging) {
            return;
        }
        const QPoint global = event->globalPos();
        window->move(global.x() + windowX - pressX, global.y() + windowY - pressY);
    }

    void onMouseRelease(QMouseEvent* event)
    {
        Q_UNUSED(event);
        dragging = false;
    }

private:
    bool dragging = false;
    int pressX = 0;
    int pressY = 0;
    int windowX = 0;
    int windowY = 0;
};
