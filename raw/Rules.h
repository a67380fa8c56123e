#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>

#include <vector>

namespace tolvane::raw {

// An automatic answer: when the bytes a stream receives contain a text, match a regular expression or
// contain hex bytes, the answer goes back to it (at once, or after its delay).
struct Rule
{
    enum class Match { Contains, Regex, Hex };
    Match match = Match::Contains;
    QString pattern;          // as written (escaped text, a regular expression, or hex)
    QByteArray needle;        // Contains and Hex: the bytes looked for
    QRegularExpression regex; // Regex: matched over the bytes read as Latin-1 (one char per byte)
    QByteArray answer;
    QString answerText; // as written: escaped text, or "hex:" followed by hex
    int delayMs = 0;
    int line = 0; // in its file, for messages
};

// The rules file: one rule a line, fields separated by TAB: match kind ("contains", "regex", "hex"),
// pattern, answer (escaped text, or "hex:48 65"), and an optional delay in ms; empty lines and lines
// starting with '#' are skipped. A bad line is refused with its number: "규칙 파일 3번째 줄: …".
struct RulesParse
{
    std::vector<Rule> rules;
    QString error;
    int errorLine = 0;
};
RulesParse parseRules(const QString &text);
RulesParse readRulesFile(const QString &path);       // error says why it can't be read too
QString formatRules(const std::vector<Rule> &rules); // the same form (for the setting)

// One stream's matching state: the bytes as they arrive, in pieces; every match of every rule, also
// across the edges of pieces, each occurrence once, in the order their last byte arrived. Holds at
// most a bounded tail (the longest needle, or RegexWindow bytes for regexes).
//
// Occurrences of one rule don't overlap: after a match, that rule looks on from the match's end (as a
// search through a text does), so "aa" in "aaaa" is two matches however the bytes are split. A regex
// sees the bytes as they stand at each piece (a '$' matches at the end of what has arrived), and a
// match may begin at most RegexWindow bytes before the piece it ends in; an empty match never counts.
class StreamMatcher
{
public:
    static constexpr qsizetype RegexWindow = 64 * 1024;
    // rules must outlive the matcher and not change.
    explicit StreamMatcher(const std::vector<Rule> *rules);
    // Indexes into the rules, one per match.
    std::vector<int> feed(QByteArrayView bytes);

private:
    const std::vector<Rule> *m_rules;
    qsizetype m_longestNeedle = 0;
    bool m_anyRegex = false;
    qint64 m_offset = 0;        // bytes fed so far
    QByteArray m_tail;          // the last bytes fed, for needles across edges (longest needle - 1)
    QString m_window;           // the last bytes fed as Latin-1, for regexes
    qint64 m_windowStart = 0;   // stream offset of m_window's first char
    std::vector<qint64> m_from; // per rule: the stream offset its next match may begin at
};

} // namespace tolvane::raw
