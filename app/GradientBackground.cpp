#include "app/GradientBackground.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace tolvane {

GradientBackground::GradientBackground(const QColor &start, const QColor &end, QWidget *parent)
    : QWidget(parent), m_start(start), m_end(end)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

void GradientBackground::resizeEvent(QResizeEvent *)
{
    // Drawn once per size: the window repaints the background often and the picture rarely changes.
    const int w = qMax(1, width());
    const int h = qMax(1, height());
    m_picture = QImage(w, h, QImage::Format_RGB32);
    const qreal cx = (w - 1) / 2.0;
    const qreal cy = (h - 1) / 2.0;
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(m_picture.scanLine(y));
        const qreal dy = cy > 0 ? std::abs(y - cy) / cy : 0;
        for (int x = 0; x < w; ++x) {
            const qreal dx = cx > 0 ? std::abs(x - cx) / cx : 0;
            // Smooth pyramid: distance to the edge on a rounded square, eased.
            const qreal d = qMin<qreal>(1.0, std::pow(std::pow(dx, 4) + std::pow(dy, 4), 0.25));
            const qreal t = 1.0 - d * d;
            line[x] = qRgb(int(m_start.red() + (m_end.red() - m_start.red()) * t + 0.5),
                           int(m_start.green() + (m_end.green() - m_start.green()) * t + 0.5),
                           int(m_start.blue() + (m_end.blue() - m_start.blue()) * t + 0.5));
        }
    }
}

void GradientBackground::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.drawImage(event->rect(), m_picture, event->rect());
}

} // namespace tolvane
