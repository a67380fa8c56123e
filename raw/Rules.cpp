#include "raw/Rules.h"

#include "raw/Escapes.h"

#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

// The rules file, one rule a line, fields separated by one TAB:
//   kind <TAB> pattern <TAB> answer [<TAB> delay]
//   kind     "contains" (pattern: escaped text, UTF-8), "regex" (a regular expression over the bytes
//            read as Latin-1, one character per byte) or "hex" (pattern: hex bytes)
//   answer   escaped text (UTF-8), or "hex:" followed by hex bytes
//   delay    milliseconds before the answer goes (0 when left out)
// Empty lines and lines whose first character is '#' are comments.

namespace tolvane::raw {

namespace {

constexpr int MaxDelayMs = 24 * 60 * 60 * 1000;
constexpr qint64 MaxRulesFileBytes = 4 * 1024 * 1024;
const QString HexAnswerPrefix = QStringLiteral("hex:");
// Bytes kept before where a regex's next search begins, for what looks back from there.
constexpr qint64 LookBehindBytes = 256;

QString kindName(Rule::Match match)
{
    switch (match) {
    case Rule::Match::Contains:
        return QStringLiteral("contains");
    case Rule::Match::Regex:
        return QStringLiteral("regex");
    case Rule::Match::Hex:
        return QStringLiteral("hex");
    }
    return {};
}

std::optional<Rule::Match> kindOf(const QString &name)
{
    const QString lower = name.trimmed().toLower();
    if (lower == QLatin1String("contains"))
        return Rule::Match::Contains;
    if (lower == QLatin1String("regex"))
        return Rule::Match::Regex;
    if (lower == QLatin1String("hex"))
        return Rule::Match::Hex;
    return std::nullopt;
}

// A field as one line of the file holds it: a TAB or line break becomes the escape that means the
// same to the field's reader (escaped text and regular expressions both read \t \n \r).
QString fieldText(QString text, bool hex)
{
    if (hex) {
        text.replace(QLatin1Char('\t'), QLatin1Char(' '));
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        text.replace(QLatin1Char('\r'), QLatin1Char(' '));
        return text;
    }
    text.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return text;
}

// Parsed::error already says where in the field; what went wrong is said in front.
QString parseError(const QString &what, const Parsed &parsed)
{
    return what + QStringLiteral(": ") + parsed.error;
}

// One rule from the fields of a line, or why not.
QString ruleOf(const QStringList &fields, Rule &rule)
{
    if (fields.size() < 3 || fields.size() > 4)
        return QStringLiteral("칸이 %1개입니다 (종류, 찾을 내용, 답, 지연(ms)을 탭으로 나눕니다: 3개나 4개)")
            .arg(fields.size());
    const auto kind = kindOf(fields[0]);
    if (!kind)
        return QStringLiteral("알 수 없는 종류 \"%1\" (contains, regex, hex 중 하나)").arg(fields[0]);
    rule.match = *kind;
    rule.pattern = fields[1];
    if (rule.pattern.isEmpty())
        return QStringLiteral("찾을 내용이 비어 있습니다");
    switch (rule.match) {
    case Rule::Match::Contains: {
        const Parsed parsed = parseEscaped(rule.pattern, Encoding::Utf8);
        if (!parsed.ok)
            return parseError(QStringLiteral("찾을 내용"), parsed);
        rule.needle = parsed.bytes;
        break;
    }
    case Rule::Match::Hex: {
        const Parsed parsed = parseHex(rule.pattern);
        if (!parsed.ok)
            return parseError(QStringLiteral("찾을 바이트"), parsed);
        rule.needle = parsed.bytes;
        break;
    }
    case Rule::Match::Regex:
        rule.regex = QRegularExpression(rule.pattern);
        if (!rule.regex.isValid())
            return QStringLiteral("정규 표현식이 잘못되었습니다: %1 (%2번째 글자)")
                .arg(rule.regex.errorString())
                .arg(rule.regex.patternErrorOffset() + 1);
        // One that matches an empty text would match everywhere, and its search would never move on.
        if (rule.regex.match(QString()).hasMatch())
            return QStringLiteral("정규 표현식이 빈 내용에도 맞습니다");
        rule.regex.optimize();
        break;
    }
    if (rule.match != Rule::Match::Regex && rule.needle.isEmpty())
        return QStringLiteral("찾을 내용이 비어 있습니다");

    rule.answerText = fields[2];
    const Parsed answer = rule.answerText.startsWith(HexAnswerPrefix)
                              ? parseHex(rule.answerText.mid(HexAnswerPrefix.size()))
                              : parseEscaped(rule.answerText, Encoding::Utf8);
    if (!answer.ok)
        return parseError(QStringLiteral("답"), answer);
    if (answer.bytes.isEmpty())
        return QStringLiteral("답이 비어 있습니다");
    rule.answer = answer.bytes;

    rule.delayMs = 0;
    if (fields.size() == 4 && !fields[3].trimmed().isEmpty()) {
        bool ok = false;
        const int delay = fields[3].trimmed().toInt(&ok);
        if (!ok || delay < 0 || delay > MaxDelayMs)
            return QStringLiteral("지연 \"%1\"이 잘못되었습니다 (0에서 %2 사이의 밀리초)")
                .arg(fields[3])
                .arg(MaxDelayMs);
        rule.delayMs = delay;
    }
    return {};
}

} // namespace

RulesParse parseRules(const QString &text)
{
    RulesParse result;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        Rule rule;
        rule.line = i + 1;
        const QString error = ruleOf(line.split(QLatin1Char('\t')), rule);
        if (!error.isEmpty()) {
            result.rules.clear();
            result.errorLine = i + 1;
            result.error = QStringLiteral("규칙 파일 %1번째 줄: %2").arg(i + 1).arg(error);
            return result;
        }
        result.rules.push_back(std::move(rule));
    }
    return result;
}

RulesParse readRulesFile(const QString &path)
{
    RulesParse result;
    auto refuse = [&](const QString &why) {
        result.error = QStringLiteral("규칙 파일을 읽을 수 없습니다: %1 (%2)").arg(path, why);
        return result;
    };
    // Opened without waiting (a FIFO named by mistake would wait for a writer forever), then that same
    // descriptor is checked to be a regular file and read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("보통 파일이 아닙니다"));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(file.errorString());
    }
    // A rules file is a few lines; a device or a huge file named by mistake is refused, not read whole.
    const QByteArray bytes = file.read(MaxRulesFileBytes + 1);
    if (bytes.size() > MaxRulesFileBytes) {
        result.error =
            QStringLiteral("규칙 파일이 너무 큽니다: %1 (%2 바이트까지)").arg(path).arg(MaxRulesFileBytes);
        return result;
    }
    if (file.error() != QFileDevice::NoError)
        return refuse(file.errorString());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        result.error = QStringLiteral("규칙 파일이 UTF-8이 아닙니다: %1").arg(path);
        return result;
    }
    if (text.startsWith(QChar(0xfeff)))
        text.remove(0, 1);
    return parseRules(text);
}

QString formatRules(const std::vector<Rule> &rules)
{
    QString text;
    for (const Rule &rule : rules) {
        const bool hexAnswer = rule.answerText.startsWith(HexAnswerPrefix);
        text += kindName(rule.match) + QLatin1Char('\t') +
                fieldText(rule.pattern, rule.match == Rule::Match::Hex) + QLatin1Char('\t') +
                fieldText(rule.answerText, hexAnswer);
        if (rule.delayMs > 0)
            text += QLatin1Char('\t') + QString::number(rule.delayMs);
        text += QLatin1Char('\n');
    }
    return text;
}

StreamMatcher::StreamMatcher(const std::vector<Rule> *rules) : m_rules(rules), m_from(rules->size(), 0)
{
    for (const Rule &rule : *rules) {
        if (rule.match == Rule::Match::Regex)
            m_anyRegex = true;
        else
            m_longestNeedle = std::max(m_longestNeedle, rule.needle.size());
    }
}

std::vector<int> StreamMatcher::feed(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    const std::vector<Rule> &rules = *m_rules;
    std::vector<std::pair<qint64, int>> found; // (stream offset of the match's end, rule)

    if (m_longestNeedle > 0) {
        // The kept tail is one byte shorter than the longest needle, so a match found here that ends
        // inside it was found by an earlier piece, and m_from is already past it.
        QByteArray data = m_tail;
        data.append(bytes);
        const qint64 dataStart = m_offset - m_tail.size();
        for (int i = 0; i < int(rules.size()); ++i) {
            const Rule &rule = rules[i];
            if (rule.match == Rule::Match::Regex || rule.needle.isEmpty())
                continue;
            qsizetype from = qsizetype(std::max<qint64>(m_from[i] - dataStart, 0));
            for (;;) {
                const qsizetype at = data.indexOf(rule.needle, from);
                if (at < 0)
                    break;
                from = at + rule.needle.size();
                m_from[i] = dataStart + from;
                found.emplace_back(dataStart + from, i);
            }
        }
        m_tail = data.right(m_longestNeedle - 1);
    }

    if (m_anyRegex) {
        const qint64 pieceStart = m_offset;
        const qint64 pieceEnd = m_offset + bytes.size();
        m_window += QString::fromLatin1(bytes.data(), bytes.size());
        // A match may begin at most RegexWindow bytes before the piece it ends in.
        const qint64 earliest = std::max(m_windowStart, pieceStart - RegexWindow);
        qint64 keepFrom = pieceEnd; // the earliest m_from of a regex
        for (int i = 0; i < int(rules.size()); ++i) {
            const Rule &rule = rules[i];
            if (rule.match != Rule::Match::Regex)
                continue;
            const qint64 start = std::max(m_from[i], earliest);
            auto matches = rule.regex.globalMatch(m_window, qsizetype(start - m_windowStart));
            while (matches.hasNext()) {
                const QRegularExpressionMatch match = matches.next();
                if (match.capturedLength(0) == 0)
                    continue;
                m_from[i] = m_windowStart + match.capturedEnd(0);
                found.emplace_back(m_from[i], i);
            }
            // Where a match could still begin once more bytes come: where a partial match begins, or
            // else nowhere before the end. So a stream without matches isn't searched again from its
            // window's start at every piece.
            const qint64 searched = std::max(m_from[i], earliest);
            const QRegularExpressionMatch partial = rule.regex.match(
                m_window, qsizetype(searched - m_windowStart), QRegularExpression::PartialPreferFirstMatch);
            if (partial.hasPartialMatch() || partial.hasMatch())
                m_from[i] = std::max(searched, m_windowStart + partial.capturedStart(0));
            else
                m_from[i] = pieceEnd;
            keepFrom = std::min(keepFrom, m_from[i]);
        }
        // The next search begins at keepFrom; some bytes before it stay for what looks back (a
        // lookbehind, \b). Trimmed when at least half of the window is no longer needed, so a stream
        // of small pieces doesn't move it at every one.
        keepFrom = std::max(std::max(keepFrom, pieceEnd - RegexWindow) - LookBehindBytes, m_windowStart);
        const qint64 dead = keepFrom - m_windowStart;
        if (dead > 0 && dead >= m_window.size() / 2) {
            m_window.remove(0, qsizetype(dead));
            m_windowStart = keepFrom;
        }
    }

    m_offset += bytes.size();
    std::sort(found.begin(), found.end());
    std::vector<int> result;
    result.reserve(found.size());
    for (const auto &match : found)
        result.push_back(match.second);
    return result;
}

} // namespace tolvane::raw
