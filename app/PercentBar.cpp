#include "app/PercentBar.h"

#include <QImage>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>

namespace tolvane {

PercentBar::PercentBar(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAccessibleDescription(text());
}

void PercentBar::changed()
{
    update();
    // What the bar shows, in words, for screen readers.
    setAccessibleDescription(text());
}

void PercentBar::setPosition(int position)
{
    position = qBound(0, position, Max);
    if (m_position == position)
        return;
    m_position = position;
    changed();
}

void PercentBar::setDetail(const QString &detail)
{
    if (m_detail == detail)
        return;
    m_detail = detail;
    changed();
}

QString PercentBar::text() const
{
    const QString percent = QString::number(m_position) + QLatin1Char('%');
    return m_detail.isEmpty() ? percent : percent + QStringLiteral(" · ") + m_detail;
}

void PercentBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    const QRect inside = rect().adjusted(1, 1, -1, -1);
    painter.fillRect(inside, palette().color(QPalette::Window));

    const int doneWidth = inside.width() * m_position / Max;
    const QRect done(inside.left(), inside.top(), doneWidth, inside.height());
    painter.fillRect(done, shade(inside.left(), inside.width()));

    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame);

    // Black over the empty part and the shade's light part, white over its dark part: the figure keeps a
    // contrast of 4.5:1 or more wherever it sits, however far the bar has come.
    const QString figure = text();
    const int darkFrom = inside.left() + whiteTextFrom(inside.width(), palette().color(QPalette::WindowText));
    const QRect light(darkFrom, inside.top(), std::max(0, done.right() + 1 - darkFrom), inside.height());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setClipRegion(QRegion(inside).subtracted(light));
    painter.drawText(inside, Qt::AlignCenter, figure);
    if (!light.isEmpty()) {
        painter.setPen(Qt::white);
        painter.setClipRect(light);
        painter.drawText(inside, Qt::AlignCenter, figure);
    }
}

QLinearGradient PercentBar::shade(int left, int width)
{
    QLinearGradient gradient(QPointF(left, 0), QPointF(left + width, 0));
    gradient.setColorAt(0, Qt::white);
    gradient.setColorAt(1, Qt::black);
    return gradient;
}

double PercentBar::contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int PercentBar::whiteTextFrom(int width, const QColor &dark) const
{
    if (width == m_switchWidth && dark == m_switchDark)
        return m_switchAt;
    m_switchWidth = width;
    m_switchDark = dark;
    // Read off the shade as it is painted, so the switch sits on the pixel where white starts to read
    // better than the dark text; the middle of the shade is a grey on which white falls short.
    m_switchAt = std::max(0, width);
    if (width <= 0)
        return m_switchAt;
    QImage row(width, 1, QImage::Format_RGB32);
    {
        QPainter painter(&row);
        painter.fillRect(row.rect(), shade(0, width));
    }
    for (int x = 0; x < width; ++x) {
        const QColor under = row.pixelColor(x, 0);
        if (contrast(Qt::white, under) > contrast(dark, under)) {
            m_switchAt = x;
            break;
        }
    }
    return m_switchAt;
}

} // namespace tolvane
