#include "raw/SavedMessages.h"

#include <QFile>

namespace tolvane::raw {

namespace {

constexpr int MaxDelayMs = 24 * 60 * 60 * 1000;

QString lineError(int line, const QString &what)
{
    return QStringLiteral("메시지 파일 %1번째 줄: %2").arg(line).arg(what);
}

// A name or hex content on one line of the form: what would end a field or the line becomes a space.
QString oneField(QString text)
{
    for (QChar &c : text)
        if (c == u'\t' || c == u'\r' || c == u'\n')
            c = u' ';
    return text;
}

// Escaped text on one line of the form: a TAB or a line break typed as itself is written as its
// escape, which reads back as the same byte in every encoding.
QString escapedField(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\t')
            out += QLatin1String("\\t");
        else if (c == u'\r')
            out += QLatin1String("\\r");
        else if (c == u'\n')
            out += QLatin1String("\\n");
        else
            out += c;
    }
    return out;
}

} // namespace

Parsed bytesOf(const SavedMessage &message, Encoding encoding)
{
    return message.form == SavedMessage::Form::Hex ? parseHex(message.content)
                                                   : parseEscaped(message.content, encoding);
}

MessagesParse parseMessages(const QString &text)
{
    MessagesParse parse;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int number = int(i + 1);
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (i == 0 && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The content is the rest of the line: a TAB in it is its own.
        const QStringList fields = line.split(QLatin1Char('\t'));
        auto fail = [&](const QString &what) {
            parse.messages.clear();
            parse.error = lineError(number, what);
            parse.errorLine = number;
            return parse;
        };
        if (fields.size() < 4)
            return fail(
                QStringLiteral("TAB으로 나뉜 네 칸(이름, text 또는 hex, 지연 ms, 내용)이 필요합니다"));
        SavedMessage message;
        message.name = fields[0].trimmed();
        const QString form = fields[1].trimmed().toLower();
        if (form == u"text")
            message.form = SavedMessage::Form::Text;
        else if (form == u"hex")
            message.form = SavedMessage::Form::Hex;
        else
            return fail(QStringLiteral("형식은 text 또는 hex여야 합니다"));
        bool ok = false;
        const QString delay = fields[2].trimmed();
        message.delayMs = delay.isEmpty() ? 0 : delay.toInt(&ok);
        if (!delay.isEmpty() && (!ok || message.delayMs < 0 || message.delayMs > MaxDelayMs))
            return fail(QStringLiteral("지연은 0부터 %1까지의 ms여야 합니다").arg(MaxDelayMs));
        message.content = fields.mid(3).join(QLatin1Char('\t'));
        // Escapes are checked here; whether the characters fit an encoding is known only when it is sent.
        const Parsed bytes = bytesOf(message, Encoding::Utf8);
        if (!bytes.ok)
            return fail(bytes.error);
        parse.messages.push_back(std::move(message));
    }
    return parse;
}

MessagesParse readMessagesFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        MessagesParse parse;
        parse.error = QStringLiteral("메시지 파일을 읽을 수 없습니다: %1 (%2)").arg(path, file.errorString());
        return parse;
    }
    return parseMessages(QString::fromUtf8(file.readAll()));
}

QString formatMessages(const std::vector<SavedMessage> &messages)
{
    QString text;
    for (const SavedMessage &message : messages) {
        const bool hex = message.form == SavedMessage::Form::Hex;
        // A name that starts with '#' would read as a comment: the space before it is trimmed on reading.
        if (message.name.startsWith(QLatin1Char('#')))
            text += QLatin1Char(' ');
        text += oneField(message.name);
        text += QLatin1Char('\t');
        text += hex ? QLatin1String("hex") : QLatin1String("text");
        text += QLatin1Char('\t');
        text += QString::number(message.delayMs);
        text += QLatin1Char('\t');
        text += hex ? oneField(message.content) : escapedField(message.content);
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace tolvane::raw
