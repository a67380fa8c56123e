/*
 * Checks the conversions between bytes and the texts a user types or reads: escaped text, hex
 * digits, hex dumps, line endings and encoding names. Parsing is tested for the bytes it gives
 * and, on malformed text, for the place and the message it reports; showing is tested for what
 * stays readable and what turns into escapes. The larger sets are tables of cases run through
 * parameterised tests, whose PrintTo functions keep the case names readable. Sources hold Korean
 * and emoji as UTF-8, so cases pass through fromUtf8 before they are used or compared.
 */
#include "raw/Escapes.h"

#include <gtest/gtest.h>

using namespace tolvane::raw;

// Failures and test names show texts and cases as they read.
static void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

QByteArray allBytes()
{
    QByteArray bytes;
    // The counter is an int because a char couldn't reach 256 and the loop would never end.
    for (int b = 0; b < 256; ++b)
        bytes.append(char(b));
    return bytes;
}

} // namespace

TEST(Escapes, EveryByteGoesThroughEscapedTextAndBack)
{
    // Each byte alone, all of them in a row, and pairs that could be read as one escape.
    QByteArray bytes = allBytes() + allBytes();
    // The literal is split after \x00 because a hex escape in C++ takes all the hex digits that
    // follow and would swallow the 0. The length of 12 is given since the zero byte would
    // otherwise end the array at 9.
    bytes += QByteArray("\\x41\\\\n\\0\x00"
                        "0\\",
                        12);
    const QString text = toEscapedText(bytes);
    for (const QChar c : text)
        ASSERT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7F) << "one line of printable ASCII";
    const Parsed parsed = parseEscaped(text, Encoding::Latin1);
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_EQ(parsed.bytes, bytes);
    // Alone, a byte's escape is also the end of the text, with no neighbour to delimit it.
    for (int b = 0; b < 256; ++b) {
        const QByteArray one(1, char(b));
        EXPECT_EQ(parseEscaped(toEscapedText(one), Encoding::Latin1).bytes, one) << b;
    }
}

// errorAt counts from 0 and is -1 for well-formed text, while the message counts from 1: in abcd\q
// the escape starts at 4 and is reported as the 5th character.
struct EscapedCase
{
    const char *text; // UTF-8
    Encoding encoding;
    const char *hex;  // the bytes, when the text is well formed
    int errorAt;      // else where it is malformed
    const char *says; // and what the status line says
};
// Percent-encoding keeps the printed case in ASCII and on one line, whatever the text holds; a
// backslash shows as %5C.
static void PrintTo(const EscapedCase &c, std::ostream *os)
{
    *os << QByteArray(c.text).toPercentEncoding(" /:").toStdString() << " in "
        << encodingName(c.encoding).toStdString();
}

class ParseEscaped : public testing::TestWithParam<EscapedCase>
{
};

TEST_P(ParseEscaped, GivesTheBytesOrWhereTheTextIsMalformed)
{
    const EscapedCase &c = GetParam();
    const Parsed parsed = parseEscaped(QString::fromUtf8(c.text), c.encoding);
    // The sign of errorAt picks the branch, so a case fills in either hex or says and leaves the
    // other empty.
    if (c.errorAt < 0) {
        ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
        EXPECT_EQ(parsed.bytes.toHex(' '), QByteArray(c.hex));
    } else {
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.errorAt, c.errorAt);
        EXPECT_EQ(parsed.error, QString::fromUtf8(c.says));
    }
}

// An \x escape gives its byte whatever the encoding, while ordinary characters are encoded: in
// Latin-1, é and \xe9 both end up as e9. An error points at the backslash that starts the bad
// escape, or at the character that can't be encoded. Positions count characters of the text and
// not encoded bytes: 한 takes three bytes in UTF-8, yet the emoji after it is at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEscaped,
    testing::Values(
        EscapedCase{"GET /\\r\\n\\r\\n", Encoding::Utf8, "47 45 54 20 2f 0d 0a 0d 0a", -1, ""},
        EscapedCase{"\\x00\\xFF\\xaB\\t\\\\\\0", Encoding::Utf8, "00 ff ab 09 5c 00", -1, ""},
        EscapedCase{"", Encoding::Utf8, "", -1, ""},
        EscapedCase{"한\\n😀", Encoding::Utf8, "ed 95 9c 0a f0 9f 98 80", -1, ""},
        EscapedCase{"\\r한글", Encoding::Cp949, "0d c7 d1 b1 db", -1, ""},
        EscapedCase{"é\\xe9", Encoding::Latin1, "e9 e9", -1, ""},
        EscapedCase{"abcd\\q", Encoding::Utf8, "", 4, "잘못된 이스케이프: 5번째 글자 \\q"},
        EscapedCase{"ab\\x4", Encoding::Utf8, "", 2, "\\x 뒤에 16진수 두 자리가 없습니다: 3번째 글자"},
        EscapedCase{"\\xg0", Encoding::Utf8, "", 0, "\\x 뒤에 16진수 두 자리가 없습니다: 1번째 글자"},
        EscapedCase{"ab\\", Encoding::Utf8, "", 2, "끝에 홀로 있는 \\: 3번째 글자"},
        EscapedCase{"ok 한", Encoding::Latin1, "", 3, "Latin-1에 없는 글자: 4번째 글자 한"},
        EscapedCase{"\\n😀", Encoding::Cp949, "", 2, "CP949에 없는 글자: 3번째 글자 😀"},
        EscapedCase{"한😀", Encoding::Cp949, "", 1, "CP949에 없는 글자: 2번째 글자 😀"}));

TEST(Escapes, ALoneSurrogateHasNoUtf8)
{
    // The surrogate is added as a QChar because well-formed UTF-8 in a literal can't hold one. The
    // c after it is no low surrogate, so no pair forms.
    const QString text = QStringLiteral("ab") + QChar(0xD800) + QStringLiteral("c");
    const Parsed parsed = parseEscaped(text, Encoding::Utf8);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.errorAt, 2);
}

// Same conventions as EscapedCase: errorAt counts from 0, and -1 means the text is well formed.
struct HexCase
{
    const char *text;
    const char *hex;
    int errorAt;
    const char *says;
};
static void PrintTo(const HexCase &c, std::ostream *os)
{
    *os << QByteArray(c.text).toPercentEncoding(" ").toStdString();
}

class ParseHex : public testing::TestWithParam<HexCase>
{
};

TEST_P(ParseHex, GivesTheBytesOrWhereTheTextIsMalformed)
{
    const HexCase &c = GetParam();
    const Parsed parsed = parseHex(QString::fromUtf8(c.text));
    if (c.errorAt < 0) {
        ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
        EXPECT_EQ(parsed.bytes.toHex(' '), QByteArray(c.hex));
    } else {
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.errorAt, c.errorAt);
        EXPECT_EQ(parsed.error, QString::fromUtf8(c.says));
    }
}

// Blanks may stand between pairs but not inside one, so "4 8" fails at its first digit, at 0. In
// "486" the pair 48 is complete and the leftover 6 at 2 is reported. In "48 6g" and "0x41" the
// character that is no hex digit is reported, not the digit left alone before it.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHex,
                         testing::Values(HexCase{"48 65 6c 6c 6f", "48 65 6c 6c 6f", -1, ""},
                                         HexCase{"48656C", "48 65 6c", -1, ""},
                                         HexCase{" 00\tFF\n", "00 ff", -1, ""}, HexCase{"", "", -1, ""},
                                         HexCase{"486", "", 2, "16진수 자릿수가 홀수입니다: 3번째 글자"},
                                         HexCase{"4 8", "", 0, "16진수 자릿수가 홀수입니다: 1번째 글자"},
                                         HexCase{"48 6g", "", 4, "16진수가 아닌 글자: 5번째 글자 g"},
                                         HexCase{"0x41", "", 1, "16진수가 아닌 글자: 2번째 글자 x"}));

// The input is written in hex because the cases include zero bytes and broken sequences, which a C
// string couldn't carry or would make hard to read.
struct ShowCase
{
    const char *hex; // the bytes
    Encoding encoding;
    bool breakLines;
    const char *shown; // UTF-8
};
static void PrintTo(const ShowCase &c, std::ostream *os)
{
    *os << c.hex << " in " << encodingName(c.encoding).toStdString() << (c.breakLines ? ", lines" : "");
}

class ShowEscaped : public testing::TestWithParam<ShowCase>
{
};

TEST_P(ShowEscaped, ShowsWhatPrintsAndEscapesTheRest)
{
    const ShowCase &c = GetParam();
    EXPECT_EQ(showEscaped(QByteArray::fromHex(c.hex), c.encoding, c.breakLines), QString::fromUtf8(c.shown));
}

// With breakLines a real line break follows the visible \n, so \r\n breaks once and not twice. A
// bad sequence is escaped byte by byte: in ed 95 00 the last byte can't continue the character, so
// ed and 95 are escaped and the zero is then shown by itself as \0.
INSTANTIATE_TEST_SUITE_P(
    Utf8, ShowEscaped,
    testing::Values(ShowCase{"48690d0a4f4b0a", Encoding::Utf8, true, "Hi\\r\\n\nOK\\n\n"},
                    ShowCase{"48690d0a4f4b0a", Encoding::Utf8, false, "Hi\\r\\nOK\\n"},
                    ShowCase{"ed959ceab880", Encoding::Utf8, false, "한글"},
                    ShowCase{"f09f9880", Encoding::Utf8, false, "😀"},
                    ShowCase{"00095c7f1b", Encoding::Utf8, false, "\\0\\t\\\\\\x7f\\x1b"},
                    // a stray byte, a cut-off sequence, an overlong form, a surrogate, past U+10FFFF
                    ShowCase{"61ff62", Encoding::Utf8, false, "a\\xffb"},
                    ShowCase{"41ed95", Encoding::Utf8, false, "A\\xed\\x95"},
                    ShowCase{"c0af", Encoding::Utf8, false, "\\xc0\\xaf"},
                    ShowCase{"eda080", Encoding::Utf8, false, "\\xed\\xa0\\x80"},
                    ShowCase{"f4908080", Encoding::Utf8, false, "\\xf4\\x90\\x80\\x80"},
                    ShowCase{"ed9500", Encoding::Utf8, false, "\\xed\\x95\\0"},
                    // a direction override and a C1 control move or hide text: shown as their bytes
                    ShowCase{"61e280ae62c285", Encoding::Utf8, false, "a\\xe2\\x80\\xaeb\\xc2\\x85"}));

// A CP949 trail byte can lie in the ASCII range, so 41 has to be tried as part of a pair first: 81
// 41 is one character, but c7 41 is none and shows as \xc7 followed by A. In Latin-1 the control
// 85 and the soft hyphen ad are escaped although they have code points, since neither is visible.
INSTANTIATE_TEST_SUITE_P(Cp949AndLatin1, ShowEscaped,
                         testing::Values(ShowCase{"c7d1b1db0a", Encoding::Cp949, true, "한글\\n\n"},
                                         ShowCase{"41c7", Encoding::Cp949, false, "A\\xc7"},
                                         ShowCase{"c741", Encoding::Cp949, false, "\\xc7A"},
                                         ShowCase{"c700ff", Encoding::Cp949, false, "\\xc7\\0\\xff"},
                                         ShowCase{"8141", Encoding::Cp949, false, "갂"},
                                         ShowCase{"e90085ad", Encoding::Latin1, false, "é\\0\\x85\\xad"},
                                         ShowCase{"c7d1", Encoding::Latin1, false, "ÇÑ"}));

TEST(Escapes, ALargeInputShowsWholeAcrossBlocks)
{
    // Characters cut by the edges of the blocks the text is made in, and bytes that show four times as long.
    QByteArray bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += "한\x01";
    // 5000 units of 4 bytes are 20000 bytes in; each unit shows as 5 characters, so 25000 come
    // out.
    const QString shown = showEscaped(bytes, Encoding::Utf8);
    EXPECT_EQ(shown, QString(QStringLiteral("한\\x01")).repeated(5000));
}

TEST(Escapes, HexDumpLinesAreOffsetHexAndText)
{
    // No bytes give no lines, not a line with a bare offset.
    EXPECT_TRUE(hexDumpLines(QByteArray()).isEmpty());
    EXPECT_EQ(hexDumpLines("A"),
              QStringList{QStringLiteral("00000000  41                                                |A|")});
    EXPECT_EQ(hexDumpLines("0123456789abcdef"),
              QStringList{QStringLiteral(
                  "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|")});
    // Sixteen bytes fill a line, so the 17th starts a second one at offset 10 hex. Its hex part is
    // padded to keep the text column in place.
    EXPECT_EQ(
        hexDumpLines("0123456789abcdefg"),
        (QStringList{
            QStringLiteral("00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|"),
            QStringLiteral("00000010  67                                                |g|")}));
    // The second argument is the offset of the first byte. 00, 7f and 80 show as dots, while the
    // blank and ~ are printable and stay. The length of 5 is needed because the data starts with a
    // zero byte.
    EXPECT_EQ(
        hexDumpLines(QByteArray("\x00\x7f\x80 ~", 5), 0x30),
        QStringList{QStringLiteral("00000030  00 7f 80 20 7e                                    |... ~|")});
    // An offset past 32 bits widens the column to nine digits and isn't cut to eight.
    EXPECT_EQ(
        hexDumpLines("Hi", 0x100000000LL),
        QStringList{QStringLiteral("100000000  48 69                                             |Hi|")});
}

TEST(Escapes, HexBytesAndLineEndings)
{
    EXPECT_EQ(hexBytes("Hel"), QStringLiteral("48 65 6c"));
    // Without the length of 2 the array would end at the leading zero and be empty.
    EXPECT_EQ(hexBytes(QByteArray("\x00\xff", 2)), QStringLiteral("00 ff"));
    EXPECT_EQ(hexBytes(QByteArray()), QString());
    EXPECT_EQ(lineEndingBytes(LineEnding::None), QByteArray());
    EXPECT_EQ(lineEndingBytes(LineEnding::Lf), QByteArray("\n"));
    EXPECT_EQ(lineEndingBytes(LineEnding::CrLf), QByteArray("\r\n"));
}

TEST(Escapes, EncodingNamesReadBack)
{
    // The lookup returns an optional, and an empty one never equals an encoding, so a name that
    // isn't recognised fails here.
    for (const Encoding e : {Encoding::Utf8, Encoding::Cp949, Encoding::Latin1})
        EXPECT_EQ(encodingFromName(encodingName(e)), e);
    // A second name for the same encoding is accepted, while an unknown name gives nothing and no
    // default.
    EXPECT_EQ(encodingFromName(QStringLiteral("euc-kr")), Encoding::Cp949);
    EXPECT_EQ(encodingFromName(QStringLiteral("utf16")), std::nullopt);
}
