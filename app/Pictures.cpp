#include "app/Pictures.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace tolvane::Pictures {

namespace {

constexpr int Side = 16;
constexpr int Frames = 8;

QPixmap blank()
{
    QPixmap picture(Side, Side);
    picture.fill(Qt::transparent);
    return picture;
}

} // namespace

QList<QPixmap> rotateImages()
{
    QList<QPixmap> images;
    for (int frame = 0; frame < Frames; ++frame) {
        QPixmap picture = blank();
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        for (int dot = 0; dot < Frames; ++dot) {
            // Dot 0 is at the top; angles grow clockwise on the screen.
            const double angle = dot * 2 * std::numbers::pi / Frames;
            const QPointF centre(8 + 5.5 * std::sin(angle), 8 - 5.5 * std::cos(angle));
            // The darkest dot is the frame's own; the ones behind it fade, as a trail.
            const int behind = (frame - dot + Frames) % Frames;
            const QColor shade = QColor::fromHsv(120, 255, 110 + behind * 14, 255 - behind * 22);
            painter.setBrush(shade);
            const double radius = behind == 0 ? 2.0 : 1.6;
            painter.drawEllipse(centre, radius, radius);
        }
        images.append(picture);
    }
    return images;
}

QPixmap folderSearch()
{
    QPixmap picture = blank();
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);

    // Folder: a tab on the back, then the front.
    painter.setPen(QPen(QColor(150, 110, 20), 1));
    painter.setBrush(QColor(240, 200, 80));
    QPainterPath back;
    back.moveTo(0.5, 3.5);
    back.lineTo(5.5, 3.5);
    back.lineTo(7, 5);
    back.lineTo(13.5, 5);
    back.lineTo(13.5, 13.5);
    back.lineTo(0.5, 13.5);
    back.closeSubpath();
    painter.drawPath(back);
    painter.setBrush(QColor(252, 224, 120));
    painter.drawRect(QRectF(0.5, 6.5, 13, 7));

    // Magnifier over the lower right corner.
    painter.setPen(QPen(QColor(60, 60, 60), 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(12.2, 12.2), QPointF(15, 15));
    painter.setPen(QPen(QColor(40, 40, 40), 1.2));
    painter.setBrush(QColor(190, 230, 255, 220));
    painter.drawEllipse(QPointF(9.5, 9.5), 3.4, 3.4);
    return picture;
}

QIcon appIcon()
{
    return QIcon(QStringLiteral(":/tolvane.png"));
}

} // namespace tolvane::Pictures
