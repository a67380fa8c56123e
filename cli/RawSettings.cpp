/*
 * Turns pieces of typed input into the bytes to send, and words the traffic counts. Whether a
 * refused line is still being dropped is remembered between calls, so a line's pieces must come in
 * order through one object.
 */
#include "cli/RawSettings.h"

namespace tolvane::cli {

raw::Parsed RawLines::bytes(const QByteArray &line, bool whole)
{
    const RawSettings &settings = m_settings;
    raw::Parsed parsed;
    // The rest of a refused line returns ok with empty bytes, so its error shows once; the piece
    // that ends the line clears the flag.
    if (m_dropping) {
        m_dropping = !whole;
        return parsed;
    }
    if (settings.escapes && !whole) {
        m_dropping = true;
        parsed.ok = false;
        parsed.error =
            QStringLiteral("not sent: a line read with --escapes holds at most %1 bytes").arg(MaxEscapedLine);
        return parsed;
    }
    if (settings.escapes) {
        parsed = raw::parseEscaped(QString::fromUtf8(line), settings.encoding);
    } else if (settings.encoding == raw::Encoding::Utf8) {
        // The bytes as they were typed, whatever they are.
        parsed.bytes = line;
    } else {
        // Text typed in UTF-8, sent in another encoding: every character as itself.
        QString text = QString::fromUtf8(line);
        // Doubled, a backslash survives parseEscaped as itself: a typed \n stays two characters.
        text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        parsed = raw::parseEscaped(text, settings.encoding);
    }
    // A line in three pieces gets one ending, after the last.
    if (parsed.ok && whole)
        parsed.bytes += raw::lineEndingBytes(settings.lineEnding);
    return parsed;
}

QString countsText(qint64 bytesIn, qint64 messagesIn, qint64 bytesOut, qint64 messagesOut)
{
    const auto part = [](qint64 bytes, qint64 messages) {
        return QStringLiteral("%1 %2, %3 %4")
            .arg(bytes)
            .arg(bytes == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"))
            .arg(messages)
            .arg(messages == 1 ? QStringLiteral("message") : QStringLiteral("messages"));
    };
    return QStringLiteral("in ") + part(bytesIn, messagesIn) + QStringLiteral("; out ") +
           part(bytesOut, messagesOut);
}

} // namespace tolvane::cli
