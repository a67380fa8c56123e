/*
 * Draws the picture at the current index, and repaints when the index or the list changes.
 */
#include "app/ImageButton.h"

#include <QPainter>

namespace tolvane {

ImageButton::ImageButton(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void ImageButton::setImages(const QList<QPixmap> &images)
{
    m_images = images;
    update();
}

void ImageButton::setImageIndex(int index)
{
    if (m_index == index)
        return;
    m_index = index;
    update();
}

void ImageButton::stepImage()
{
    // Three pictures go 0, 1, 2, 0; an empty list gives 0.
    setImageIndex(m_index >= m_images.size() - 1 ? 0 : m_index + 1);
}

void ImageButton::paintEvent(QPaintEvent *)
{
    // The setter takes any index; one outside the list draws nothing.
    if (m_index < 0 || m_index >= m_images.size())
        return;
    const QPixmap &image = m_images.at(m_index);
    const QSize size = image.deviceIndependentSize().toSize();
    QPainter painter(this);
    painter.drawPixmap((width() - size.width()) / 2, (height() - size.height()) / 2, image);
}

} // namespace tolvane
