#include "protocol/TextFormat.h"

namespace tolvane {

QString sizeText(qint64 bytes)
{
    const bool negative = bytes < 0;
    QString digits = QString::number(negative ? -bytes : bytes);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

QString namePart(const QString &path)
{
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QLatin1Char('/'))
            return path.mid(i + 1);
    }
    return path;
}

} // namespace tolvane
