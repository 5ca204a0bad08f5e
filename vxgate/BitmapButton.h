#pragma once

#include <QAbstractButton>
#include <QPixmap>

// A button drawn by one picture in all its states, stretched to the button's size.
class BitmapButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit BitmapButton(QWidget* parent = nullptr) : QAbstractButton(parent) {}

    void LoadBitmaps(const QPixmap& picture)
    {
        m_picture = picture;
        update();
    }
    QPixmap picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap m_picture;
};
