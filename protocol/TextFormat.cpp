/*
 * Turns sizes, paths and peer text into forms fit for display or for use as a file name.
 */
#include "protocol/TextFormat.h"

namespace tolvane {

QString sizeText(qint64 bytes)
{
    const bool negative = bytes < 0;
    QString digits = QString::number(negative ? -bytes : bytes);
    // Works from the right so earlier positions stay valid: 1234567 becomes 1234,567 and then
    // 1,234,567.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

QString namePart(const QString &path)
{
    // A path ending in a separator gives an empty name.
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QLatin1Char('/'))
            return path.mid(i + 1);
    }
    return path;
}

QString visibleLine(const QString &text)
{
    QString shown = text;
    for (QChar &c : shown) {
        const char16_t u = c.unicode();
        // An LF (0x0A) becomes U+240A, one character for one, so the length is unchanged.
        if (u < 0x20 && u != u'\t')
            c = QChar(char16_t(0x2400 + u));
        else if (u == 0x7F)
            c = QChar(char16_t(0x2421));
    }
    return shown;
}

} // namespace tolvane
