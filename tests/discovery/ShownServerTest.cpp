// A found server as the Client tab's entry, a line of `browse` and its JSON show it, whatever its name
// holds, without a daemon: one line each, every control and direction character as a symbol, the
// address, port and encryption the resolved ones, and the JSON valid with the exact name in it.

#include "discovery/FoundServer.h"
#include "protocol/TextFormat.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cctype>

using namespace tolvane;
using namespace tolvane::discovery;

namespace {

struct Case
{
    const char *what;
    QString name;
    QString address;
    bool encrypted;
    QString entry;     // in the Client tab's address box
    QString shownName; // in the first field of `browse`
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.what;
}

FoundServer serverOf(const Case &c)
{
    FoundServer s;
    s.name = c.name;
    s.host = QStringLiteral("box.local");
    s.address = c.address;
    s.port = 2717;
    s.encrypted = c.encrypted;
    s.protocol = c.encrypted ? 2 : 1;
    return s;
}

const QString Local = QStringLiteral("127.0.0.1");

const Case Cases[] = {
    {"plain", QStringLiteral("운영자 7@box-1 #2"), Local, false,
     QStringLiteral("운영자 7@box-1 #2 — 127.0.0.1:2717"), QStringLiteral("운영자 7@box-1 #2")},
    {"encrypted on IPv6", QStringLiteral("Kim's (office)"), QStringLiteral("fd00::5"), true,
     QStringLiteral("Kim's (office) — [fd00::5]:2717 (TLS)"), QStringLiteral("Kim's (office)")},
    {"tab", QStringLiteral("tab\there"), Local, false, QStringLiteral("\"tab␉here\" — 127.0.0.1:2717"),
     QStringLiteral("tab␉here")},
    {"line breaks", QStringLiteral("line\nbreak\r\n"), Local, false,
     QStringLiteral("\"line␊break␍␊\" — 127.0.0.1:2717"), QStringLiteral("line␊break␍␊")},
    {"terminal escapes", QStringLiteral("clear\x1b[2Jscreen \x1b]0;title\x07x\x7f"), Local, false,
     QStringLiteral("\"clear␛[2Jscreen ␛]0;title␇x␡\" — 127.0.0.1:2717"),
     QStringLiteral("clear␛[2Jscreen ␛]0;title␇x␡")},
    {"right-to-left override", QStringLiteral("rlo \u202Eolleh"), Local, false,
     QStringLiteral("\"rlo <U+202E>olleh\" — 127.0.0.1:2717"), QStringLiteral("rlo <U+202E>olleh")},
    {"isolates, embeddings and marks", QStringLiteral("\u2067a\u2069\u202Ab\u202C\u200E\u200F"), Local, false,
     QStringLiteral("\"<U+2067>a<U+2069><U+202A>b<U+202C><U+200E><U+200F>\" — 127.0.0.1:2717"),
     QStringLiteral("<U+2067>a<U+2069><U+202A>b<U+202C><U+200E><U+200F>")},
    {"other breaks and format characters", QStringLiteral("a\u2028b\u2029c\u0085d\uFEFFe\U000E0041"), Local,
     false, QStringLiteral("\"a<U+2028>b<U+2029>c<U+0085>d<U+FEFF>e<U+E0041>\" — 127.0.0.1:2717"),
     QStringLiteral("a<U+2028>b<U+2029>c<U+0085>d<U+FEFF>e<U+E0041>")},
    // Joiners are drawn as themselves: they make one emoji of three.
    {"joined emoji", QStringLiteral("\U0001F469\u200D\U0001F4BB dev"), Local, false,
     QStringLiteral("\"\U0001F469\u200D\U0001F4BB dev\" — 127.0.0.1:2717"),
     QStringLiteral("\U0001F469\u200D\U0001F4BB dev")},
    // A plain server on loopback whose name reads as an encrypted one elsewhere.
    {"an entry in the name", QStringLiteral("Bank — 192.168.0.10:2717 (TLS)"), Local, false,
     QStringLiteral("\"Bank — 192.168.0.10:2717 (TLS)\" — 127.0.0.1:2717"),
     QStringLiteral("Bank — 192.168.0.10:2717 (TLS)")},
    {"an entry and a line break in the name", QStringLiteral("Bank — 192.168.0.10:2717 (TLS)\n"), Local,
     false, QStringLiteral("\"Bank — 192.168.0.10:2717 (TLS)␊\" — 127.0.0.1:2717"),
     QStringLiteral("Bank — 192.168.0.10:2717 (TLS)␊")},
    {"quotes in the name", QStringLiteral("a\" — 10.0.0.1:1 \"b\\"), Local, false,
     QStringLiteral("\"a\\\" — 10.0.0.1:1 \\\"b\\\\\" — 127.0.0.1:2717"),
     QStringLiteral("a\" — 10.0.0.1:1 \"b\\")},
};

class ShownServer : public testing::TestWithParam<Case>
{
};

TEST_P(ShownServer, IsOneEntryWithItsNameAsWhatItIs)
{
    EXPECT_EQ(entryText(serverOf(GetParam())), GetParam().entry);
}

TEST_P(ShownServer, IsOneBrowseLineOfFourFields)
{
    const Case &c = GetParam();
    const QString line = browseLine(serverOf(c));
    ASSERT_TRUE(line.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(line.chopped(1).split(QLatin1Char('\t')),
              QStringList({c.shownName, c.address, QStringLiteral("2717"),
                           c.encrypted ? QStringLiteral("encrypted") : QStringLiteral("plain")}));
}

TEST_P(ShownServer, IsValidJsonWithTheExactNameAndNothingRaw)
{
    const Case &c = GetParam();
    const QByteArray json = browseJson({serverOf(c), serverOf(Cases[0])});
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    ASSERT_EQ(parsed.array().size(), 2);
    EXPECT_EQ(parsed.array().at(0)[QStringLiteral("name")].toString(), c.name);
    EXPECT_EQ(parsed.array().at(0)[QStringLiteral("address")].toString(), c.address);
    EXPECT_EQ(parsed.array().at(0)[QStringLiteral("encrypted")].toBool(), c.encrypted);
    // What reaches a terminal: its own line breaks and nothing else that is not drawn.
    for (const char32_t ch : QString::fromUtf8(json).toUcs4())
        EXPECT_TRUE(ch == U'\n' || !shownAsSymbol(ch)) << "U+" << std::hex << unsigned(ch);
}

INSTANTIATE_TEST_SUITE_P(Names, ShownServer, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string name = info.param.what;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
