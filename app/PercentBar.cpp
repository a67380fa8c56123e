#include "app/PercentBar.h"

#include <QLinearGradient>
#include <QPainter>

namespace tolvane {

PercentBar::PercentBar(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void PercentBar::setPosition(int position)
{
    position = qBound(0, position, Max);
    if (m_position == position)
        return;
    m_position = position;
    update();
}

void PercentBar::setDetail(const QString &detail)
{
    if (m_detail == detail)
        return;
    m_detail = detail;
    update();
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

    // Dark on the empty part, light on the shaded part, so the figure reads over both.
    const QString figure = text();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setClipRect(inside.adjusted(doneWidth, 0, 0, 0));
    painter.drawText(inside, Qt::AlignCenter, figure);
    painter.setPen(Qt::white);
    painter.setClipRect(done);
    painter.drawText(inside, Qt::AlignCenter, figure);
}

} // namespace tolvane
