#include "protocol/TextFormat.h"
#include "protocol/WireText.h"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(WireText, CommandAndSeparatorBytesArePinned)
{
    EXPECT_EQ(wire::CmdSendFile.toHex(' '), "3a c6 c4 c0 cf 20 ba b8 b3 bb b1 e2");
    EXPECT_EQ(wire::CmdRecvFile.toHex(' '), "3a c6 c4 c0 cf 20 b9 de b1 e2");
    EXPECT_EQ(wire::ChatSeparator.toHex(' '), "20 a3 be 20");
    EXPECT_EQ(wire::encode(QStringLiteral(":파일 보내기")), wire::CmdSendFile);
    EXPECT_EQ(wire::encode(QStringLiteral(":파일 받기")), wire::CmdRecvFile);
    EXPECT_EQ(wire::encode(QStringLiteral(" ＞ ")), wire::ChatSeparator);
}

TEST(WireText, RoundTripsKoreanAndAscii)
{
    const QString text = QStringLiteral("사용자 ＞ 안녕하세요 hello 123");
    EXPECT_EQ(wire::decode(wire::encode(text)), text);
    EXPECT_EQ(wire::decode("plain"), QStringLiteral("plain"));
}

TEST(WireText, InvalidBytesShowAsReplacementCharacters)
{
    // 0xFF is no CP949 lead byte; 0xB0 alone is a cut-off double-byte character.
    EXPECT_EQ(wire::decode(QByteArray("a\xFF" "b")), QStringLiteral("a\uFFFDb"));
    EXPECT_EQ(wire::decode(QByteArray("x\xB0")), QStringLiteral("x\uFFFD"));
}

TEST(WireText, CharactersOutsideCp949BecomeQuestionMarks)
{
    EXPECT_EQ(wire::encode(QStringLiteral("a😀b")), QByteArray("a?b"));
    EXPECT_EQ(wire::encode(QStringLiteral("ש")), QByteArray("?"));
}

TEST(WireText, SizeLines)
{
    const std::pair<QByteArray, qint64> cases[] = {
        {"0", 0},          {"17", 17},          {"2147483647", 2147483647}, {"2147483648", -1},
        {"", -1},          {"-1", -1},          {"+5", -1},                 {" 5", -1},
        {"5 ", -1},        {"12a", -1},         {"0x10", -1},               {"99999999999999999999", -1},
        {"007", 7},
    };
    for (const auto &[line, value] : cases)
        EXPECT_EQ(wire::parseSize(line), value) << line.constData();
}

TEST(TextFormat, SizeText)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {2147483647, "2,147,483,647"}};
    for (const auto &[value, text] : cases)
        EXPECT_EQ(sizeText(value), QString::fromLatin1(text));
}

TEST(TextFormat, NamePart)
{
    const std::pair<const char *, const char *> cases[] = {
        {"a.txt", "a.txt"},       {"C:\\x\\y.bin", "y.bin"}, {"C:y", "y"},      {"/etc/passwd", "passwd"},
        {"../x", "x"},            {"..\\x", "x"},            {"dir/", ""},      {"", ""},
    };
    for (const auto &[path, name] : cases)
        EXPECT_EQ(namePart(QString::fromLatin1(path)), QString::fromLatin1(name)) << path;
}
