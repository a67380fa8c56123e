#include "raw/Rules.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tolvane::raw;

namespace {

Rule parsedRule(const QString &line)
{
    const RulesParse parse = parseRules(line);
    EXPECT_TRUE(parse.error.isEmpty()) << parse.error.toStdString();
    EXPECT_EQ(parse.rules.size(), 1u);
    return parse.rules.empty() ? Rule{} : parse.rules.front();
}

// The rules of the lines given, each matched as a rule of its own.
std::vector<Rule> rulesOf(const QStringList &lines)
{
    const RulesParse parse = parseRules(lines.join(QLatin1Char('\n')));
    EXPECT_TRUE(parse.error.isEmpty()) << parse.error.toStdString();
    EXPECT_EQ(parse.rules.size(), size_t(lines.size()));
    return parse.rules;
}

// Every match of feeding these pieces, in order: (bytes fed when it was reported, rule).
std::vector<std::pair<qint64, int>> matchesOf(const std::vector<Rule> &rules,
                                              const std::vector<QByteArray> &pieces)
{
    StreamMatcher matcher(&rules);
    std::vector<std::pair<qint64, int>> matches;
    qint64 fed = 0;
    for (const QByteArray &piece : pieces) {
        fed += piece.size();
        for (const int rule : matcher.feed(piece))
            matches.emplace_back(fed, rule);
    }
    return matches;
}

std::vector<QByteArray> bytewise(const QByteArray &bytes)
{
    std::vector<QByteArray> pieces;
    for (const char c : bytes)
        pieces.emplace_back(1, c);
    return pieces;
}

} // namespace

struct GoodLine
{
    const char *line; // UTF-8
    Rule::Match match;
    QByteArray needle; // Contains and Hex
    QByteArray answer;
    int delayMs;
};

void PrintTo(const GoodLine &c, std::ostream *out)
{
    *out << c.line;
}

class RulesGoodLine : public testing::TestWithParam<GoodLine>
{
};

TEST_P(RulesGoodLine, IsReadAsWritten)
{
    const GoodLine &c = GetParam();
    const Rule rule = parsedRule(QString::fromUtf8(c.line));
    EXPECT_EQ(rule.match, c.match);
    if (c.match == Rule::Match::Regex)
        EXPECT_TRUE(rule.regex.isValid());
    else
        EXPECT_EQ(rule.needle, c.needle);
    EXPECT_EQ(rule.answer, c.answer);
    EXPECT_EQ(rule.delayMs, c.delayMs);
    EXPECT_EQ(rule.line, 1);
    // What the setting keeps reads back as the same rule.
    const Rule again = parsedRule(formatRules({rule}));
    EXPECT_EQ(again.match, rule.match);
    EXPECT_EQ(again.pattern, rule.pattern);
    EXPECT_EQ(again.needle, rule.needle);
    EXPECT_EQ(again.answer, rule.answer);
    EXPECT_EQ(again.answerText, rule.answerText);
    EXPECT_EQ(again.delayMs, rule.delayMs);
}

INSTANTIATE_TEST_SUITE_P(Lines, RulesGoodLine,
                         testing::Values(GoodLine{"contains\tPING\\r\\n\t+PONG\\r\\n", Rule::Match::Contains,
                                                  "PING\r\n", "+PONG\r\n", 0},
                                         GoodLine{"hex\t00 ff\thex:de ad\t250", Rule::Match::Hex,
                                                  QByteArray("\x00\xff", 2), "\xde\xad", 250},
                                         GoodLine{"regex\tGET /\\S* HTTP\tHTTP/1.0 200 OK\\r\\n\\r\\n\t0",
                                                  Rule::Match::Regex,
                                                  {},
                                                  "HTTP/1.0 200 OK\r\n\r\n",
                                                  0},
                                         GoodLine{"contains\t안녕\t반가워\\x00\t", Rule::Match::Contains,
                                                  "안녕", QByteArray("반가워\0", 10), 0},
                                         GoodLine{"CONTAINS\t\\\\x\thex:0a\t 7 ", Rule::Match::Contains,
                                                  "\\x", "\n", 7}));

TEST(Rules, CommentsEmptyLinesAndLineEndsAreSkippedAndLinesCounted)
{
    const RulesParse parse = parseRules(QStringLiteral("# answers for the bench\r\n"
                                                       "\r\n"
                                                       "   \n"
                                                       "contains\ta\tb\r\n"
                                                       "#contains\tc\td\n"
                                                       "hex\t63\tc\t10\n"));
    ASSERT_TRUE(parse.error.isEmpty()) << parse.error.toStdString();
    ASSERT_EQ(parse.rules.size(), 2u);
    EXPECT_EQ(parse.rules[0].line, 4);
    EXPECT_EQ(parse.rules[0].answer, "b");
    EXPECT_EQ(parse.rules[1].line, 6);
    EXPECT_EQ(parse.rules[1].needle, "c");
    EXPECT_EQ(parse.rules[1].delayMs, 10);
}

class RulesBadLine : public testing::TestWithParam<const char *>
{
};

TEST_P(RulesBadLine, IsRefusedWithItsNumber)
{
    const QString text = QStringLiteral("# first\ncontains\tok\tfine\n") + QString::fromUtf8(GetParam()) +
                         QStringLiteral("\ncontains\tlater\tfine\n");
    const RulesParse parse = parseRules(text);
    EXPECT_EQ(parse.errorLine, 3);
    EXPECT_TRUE(parse.error.startsWith(QStringLiteral("규칙 파일 3번째 줄: "))) << parse.error.toStdString();
    EXPECT_GT(parse.error.size(), QStringLiteral("규칙 파일 3번째 줄: ").size());
    EXPECT_TRUE(parse.rules.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, RulesBadLine,
                         testing::Values("contains\tonly two", "contains\ta\tb\t1\textra", "starts\ta\tb",
                                         "contains\t\tb", "contains\t\\q\tb", "hex\t0f0\tb", "hex\tzz\tb",
                                         "regex\t(unclosed\tb", "regex\tx*\tb", "contains\ta\t\\x4\t",
                                         "contains\ta\thex:4g", "contains\ta\t", "contains\ta\tb\tsoon",
                                         "contains\ta\tb\t-5", "contains\ta\tb\t999999999999"));

TEST(Rules, AFileIsReadOrRefusedWithWhy)
{
    TempDir dir;
    const QString path =
        dir.write(QStringLiteral("rules.txt"), "\xef\xbb\xbfregex\t^PING\t+PONG\\r\\n\t100\n");
    const RulesParse parse = readRulesFile(path);
    ASSERT_TRUE(parse.error.isEmpty()) << parse.error.toStdString();
    ASSERT_EQ(parse.rules.size(), 1u);
    EXPECT_EQ(parse.rules[0].pattern, QStringLiteral("^PING"));
    EXPECT_EQ(parse.rules[0].delayMs, 100);

    const RulesParse missing = readRulesFile(dir.file(QStringLiteral("none.txt")));
    EXPECT_TRUE(missing.rules.empty());
    EXPECT_TRUE(missing.error.contains(dir.file(QStringLiteral("none.txt")))) << missing.error.toStdString();

    const QString fifo = dir.file(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const RulesParse notFile = readRulesFile(fifo);
    EXPECT_TRUE(notFile.rules.empty());
    EXPECT_TRUE(notFile.error.contains(fifo)) << notFile.error.toStdString();

    const RulesParse notText = readRulesFile(dir.write(QStringLiteral("bin"), "contains\t\xff\xfe\tb\n"));
    EXPECT_TRUE(notText.rules.empty());
    EXPECT_FALSE(notText.error.isEmpty());
}

TEST(Rules, AFieldWithATabOrLineBreakIsKeptAsItsEscape)
{
    Rule rule;
    rule.pattern = QStringLiteral("a\tb\r\n");
    rule.needle = "a\tb\r\n";
    rule.answerText = QStringLiteral("x\ty");
    rule.answer = "x\ty";
    const Rule again = parsedRule(formatRules({rule}));
    EXPECT_EQ(again.needle, rule.needle);
    EXPECT_EQ(again.answer, rule.answer);
}

// Pieces of a stream cut in every way give the same matches.
struct StreamCase
{
    const char *name;
    QStringList rules;
    QByteArray stream;
    std::vector<int> matches; // rules matched, in the order their last byte comes
};

void PrintTo(const StreamCase &c, std::ostream *out)
{
    *out << c.name;
}

class MatcherAcrossEdges : public testing::TestWithParam<StreamCase>
{
};

TEST_P(MatcherAcrossEdges, FindsEachOccurrenceOnceHoweverTheBytesAreCut)
{
    const StreamCase &c = GetParam();
    const std::vector<Rule> rules = rulesOf(c.rules);
    const auto whole = matchesOf(rules, {c.stream});
    std::vector<int> found;
    for (const auto &match : whole)
        found.push_back(match.second);
    EXPECT_EQ(found, c.matches);

    // One byte at a time: each match is reported with the byte that ends it.
    const auto single = matchesOf(rules, bytewise(c.stream));
    ASSERT_EQ(single.size(), c.matches.size());
    for (size_t i = 0; i < single.size(); ++i)
        EXPECT_EQ(single[i].second, c.matches[i]) << i;

    // Cut in two at every position.
    for (qsizetype cut = 1; cut < c.stream.size(); ++cut) {
        const auto two = matchesOf(rules, {c.stream.first(cut), c.stream.sliced(cut)});
        std::vector<int> got;
        for (const auto &match : two)
            got.push_back(match.second);
        EXPECT_EQ(got, c.matches) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MatcherAcrossEdges,
    testing::Values(
        StreamCase{"Contains",
                   {QStringLiteral("contains\tPING\\r\\n\tPONG")},
                   "xxPING\r\nPINGPING\r\nyPING",
                   {0, 0}},
        StreamCase{"Hex",
                   {QStringLiteral("hex\t00 ff 00\tok")},
                   QByteArray("\x00\xff\x00\x00\xff\x00\xff\x00", 8),
                   {0, 0}},
        StreamCase{"OccurrencesDontOverlap", {QStringLiteral("contains\taa\tb")}, "aaaaa", {0, 0}},
        StreamCase{"SeveralRulesByTheirLastByte",
                   {QStringLiteral("contains\tBCD\tx"), QStringLiteral("contains\tC\ty"),
                    QStringLiteral("hex\t41 42\tz")},
                   "ABCDABCD",
                   {2, 1, 0, 2, 1, 0}},
        StreamCase{"Regex",
                   {QStringLiteral("regex\tGET /[a-z]+ HTTP\tok")},
                   "GET /index HTTP/1.0\r\nGET / HTTP/1.0\r\nGET /b HTTP",
                   {0, 0}},
        StreamCase{"RegexOverEveryByte",
                   {QStringLiteral("regex\t\\x00\\xff+\\x7f\tok")},
                   QByteArray("\x00\xff\xff\x7f\x00\x7f\x00\xff\x7f", 9),
                   {0, 0}},
        StreamCase{"RegexThatLooksBackOrBacktracks",
                   {QStringLiteral("regex\t(?<=a)b|x.{3}y\tok"), QStringLiteral("regex\tab+c\tok")},
                   "cbabx123yabbbabbc",
                   {0, 0, 0, 0, 1}},
        StreamCase{"RegexWithNeedles",
                   {QStringLiteral("regex\t\\d+;\tn"), QStringLiteral("contains\t;\ts")},
                   "12;x4;",
                   {0, 1, 0, 1}}),
    [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

TEST(Matcher, ManyOccurrencesInOnePieceAreEachReported)
{
    const std::vector<Rule> rules = rulesOf({QStringLiteral("contains\tPING\tPONG")});
    StreamMatcher matcher(&rules);
    EXPECT_EQ(matcher.feed("PINGPINGPIN").size(), 2u);
    EXPECT_EQ(matcher.feed("GPINGPING").size(), 3u);
    EXPECT_EQ(matcher.feed("xx").size(), 0u);
}

TEST(Matcher, ARegexMatchBeginsAtMostAWindowBeforeItsEnd)
{
    const std::vector<Rule> rules = rulesOf({QStringLiteral("regex\t(?s)<.*>\tok")});
    const QByteArray near = QByteArray(StreamMatcher::RegexWindow - 100, 'x');
    const QByteArray far = QByteArray(StreamMatcher::RegexWindow + 100, 'x');
    for (qsizetype piece : {qsizetype(1000), qsizetype(70000)}) {
        StreamMatcher matcher(&rules);
        auto feed = [&](const QByteArray &bytes) {
            qsizetype matches = 0;
            for (qsizetype at = 0; at < bytes.size(); at += piece)
                matches += matcher.feed(bytes.sliced(at, std::min(piece, bytes.size() - at))).size();
            return matches;
        };
        EXPECT_EQ(feed("<" + near + ">"), 1) << piece;
        EXPECT_EQ(feed("<" + far), 0) << piece;
        EXPECT_EQ(feed(">"), 0) << piece;
    }
}
