/*
 * Turns byte counts, paths and text from outside into strings fit to show. visibleLine and
 * visibleText share one pass over the text and differ only in whether a tab stays. That pass asks
 * shownAsSymbol which of the characters beyond ASCII to replace.
 */
#include "protocol/TextFormat.h"

namespace tolvane {

QString sizeText(qint64 bytes)
{
    const bool negative = bytes < 0;
    QString digits = QString::number(negative ? -bytes : bytes);
    // Going from the right keeps the positions still to come valid: 1234567 gets a comma at 4,
    // then at 1, and becomes 1,234,567.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

QString namePart(const QString &path)
{
    // A path that ends in a separator gives an empty name.
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QLatin1Char('/'))
            return path.mid(i + 1);
    }
    return path;
}

bool shownAsSymbol(char32_t c)
{
    if (c < 0x20 || c == 0x7F)
        return true;
    // The two joiners are format characters by category, so they must be let through before the
    // switch.
    if (c < 0x80 || c == 0x200C || c == 0x200D)
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

namespace {

// text with each character that shownAsSymbol names (but a tab, where tabs are kept) made visible: a
// C0 control character and DEL as their pictures, every other as "<U+XXXX>".
QString shownWhole(const QString &text, bool keepTabs)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        // A pair is judged as one code point; a lone half stays as it is and is shown by its
        // number, such as <U+D800>.
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (pair)
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
        // Below 0x20 the picture is found by adding: a line feed, 0x0A, becomes U+240A.
        if (c == u'\t' && keepTabs)
            shown += QChar(c);
        else if (c < 0x20)
            shown += QChar(char16_t(0x2400 + c));
        else if (c == 0x7F)
            shown += QChar(char16_t(0x2421));
        else if (shownAsSymbol(c))
            shown += QStringLiteral("<U+%1>").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
        else
            shown += QStringView(text).mid(i, pair ? 2 : 1);
        if (pair)
            ++i;
    }
    return shown;
}

} // namespace

QString visibleLine(const QString &text)
{
    return shownWhole(text, true);
}

QString visibleText(const QString &text)
{
    return shownWhole(text, false);
}

} // namespace tolvane
