#include "app/GradientBackground.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>
#include <vector>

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
    // Smooth pyramid: d is the distance to the edge on a rounded square, (dx⁴ + dy⁴)^¼, eased as 1 − d².
    // Fourth powers per column and per row, and d² as one square root, keep it cheap: the picture is
    // drawn again with every resize, the first one at start-up.
    const auto fourth = [](qreal v) { return v * v * v * v; };
    std::vector<qreal> dx4(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x)
        dx4[size_t(x)] = fourth(cx > 0 ? std::abs(x - cx) / cx : 0);
    const int r0 = m_start.red(), g0 = m_start.green(), b0 = m_start.blue();
    const int dr = m_end.red() - r0, dg = m_end.green() - g0, db = m_end.blue() - b0;
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(m_picture.scanLine(y));
        const qreal dy4 = fourth(cy > 0 ? std::abs(y - cy) / cy : 0);
        for (int x = 0; x < w; ++x) {
            const qreal t = 1.0 - qMin<qreal>(1.0, std::sqrt(dx4[size_t(x)] + dy4));
            line[x] = qRgb(int(r0 + dr * t + 0.5), int(g0 + dg * t + 0.5), int(b0 + db * t + 0.5));
        }
    }
}

void GradientBackground::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.drawImage(event->rect(), m_picture, event->rect());
}

} // namespace tolvane
