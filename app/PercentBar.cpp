#include "app/PercentBar.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRegion>

#include <algorithm>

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
    QLinearGradient shade(inside.topLeft(), inside.topRight());
    shade.setColorAt(0, Qt::white);
    shade.setColorAt(1, Qt::black);
    painter.fillRect(done, shade);

    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame);

    // Dark wherever the background is light (the empty part, and the shade's light half), light over the
    // shade's dark half, so the figure reads over all of it however far the bar has come.
    const QString figure = text();
    const int darkFrom = inside.left() + inside.width() / 2;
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

} // namespace tolvane
