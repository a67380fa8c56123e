/*
 * Paints a round lamp whose colour and accessible name both follow one flag, and repaints when
 * that flag changes.
 */
#include "app/StatusLamp.h"

#include <QPainter>
#include <QRadialGradient>

namespace tolvane {

StatusLamp::StatusLamp(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    resize(Size, Size);
    setAccessibleName(stateText(m_active));
}

QString StatusLamp::stateText(bool active)
{
    return active ? QStringLiteral("연결됨") : QStringLiteral("끊김");
}

void StatusLamp::setActive(bool active)
{
    // Setting the same state again costs no repaint and tells screen readers nothing new.
    if (m_active == active)
        return;
    m_active = active;
    setAccessibleName(stateText(active));
    update();
}

void StatusLamp::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The two pixels leave room for the outline: in a 17 by 17 widget the circle is 15 across and
    // starts at (1, 1).
    const qreal side = qMin(width(), height()) - 2;
    const QRectF lamp((width() - side) / 2, (height() - side) / 2, side, side);
    const QColor on = m_active ? QColor(0, 200, 0) : QColor(220, 0, 0);
    QRadialGradient shine(lamp.center() - QPointF(side / 5, side / 5), side * 0.7);
    shine.setColorAt(0, on.lighter(170));
    shine.setColorAt(0.6, on);
    shine.setColorAt(1, on.darker(160));
    painter.setPen(QPen(QColor(60, 60, 60), 1));
    painter.setBrush(shine);
    painter.drawEllipse(lamp);
}

} // namespace tolvane
