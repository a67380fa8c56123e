#include "protocol/TextFormat.h"
#include "protocol/Extension.h"
#include "protocol/WireText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <random>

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

TEST(WireText, AChatLineCarriesTheSeparatorBetweenSpeakerAndMessage)
{
    const QString line = wire::chatLine(QStringLiteral("127.0.0.1사용자"), QStringLiteral("안녕 ＞ hi"));
    EXPECT_EQ(wire::encode(line), "127.0.0.1" + wire::encode(QStringLiteral("사용자")) + wire::ChatSeparator +
                                      wire::encode(QStringLiteral("안녕")) + wire::ChatSeparator + "hi");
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

namespace {

// What the system's converter makes of bytes, one invalid byte at a time replaced by U+FFFD: the decoder
// must agree with it on every input but one. The converter takes the pair A2 E8 (no character) and then
// reports the byte after it as the invalid one, so this reference would lose that byte; the decoder
// shows the pair as two U+FFFD and keeps the byte. Inputs here leave that pair out.
QString referenceDecode(const QByteArray &bytes)
{
    const iconv_t cd = iconv_open("UTF-16LE", "CP949");
    QString text;
    char *src = const_cast<char *>(bytes.constData());
    size_t srcLeft = size_t(bytes.size());
    while (srcLeft > 0) {
        char16_t out[4096];
        char *dst = reinterpret_cast<char *>(out);
        size_t dstLeft = sizeof out;
        const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        text.append(reinterpret_cast<const QChar *>(out), qsizetype((sizeof out - dstLeft) / 2));
        if (r == size_t(-1) && errno != E2BIG) {
            text.append(QChar(0xFFFD));
            ++src;
            --srcLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return text;
}

} // namespace

TEST(WireText, DecodingAgreesWithTheSystemConverter)
{
    // Every byte pair, each between two ASCII letters so a pair that is no character shows how it fails.
    QByteArray pairs;
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (int trail = 0x00; trail <= 0xFF; ++trail) {
            if (lead == 0xA2 && trail == 0xE8)
                continue; // see referenceDecode
            pairs += 'a';
            pairs += char(lead);
            pairs += char(trail);
        }
    }
    EXPECT_EQ(wire::decode(pairs), referenceDecode(pairs));

    // Random runs mostly of high bytes, where a character can start at any byte; then mostly ASCII with
    // a high byte here and there, as chat is, so long ASCII runs stand between characters.
    std::mt19937 random(949);
    for (int round = 0; round < 400; ++round) {
        const unsigned asciiIn8 = round < 200 ? 2 : 7;
        QByteArray bytes(qsizetype(random() % 64), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(random() % 8 < asciiIn8 ? random() % 0x80 : 0x80 + random() % 0x80);
        bytes.replace("\xA2\xE8", "\xA2\xE9");
        ASSERT_EQ(wire::decode(bytes), referenceDecode(bytes)) << bytes.toHex().constData();
        QByteArray utf8 = "kept ";
        wire::appendUtf8(bytes.constData(), bytes.size(), utf8);
        ASSERT_EQ(QString::fromUtf8(utf8), "kept " + wire::decode(bytes)) << bytes.toHex().constData();
    }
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

TEST(Extension, SizeLinesBeyond2GiBAndTheProtocolsOwnLines)
{
    EXPECT_EQ(wire::parseSize("3221225472", extension::MaxBodySize), 3221225472);
    EXPECT_EQ(wire::parseSize("9223372036854775807", extension::MaxBodySize), extension::MaxBodySize);
    EXPECT_EQ(wire::parseSize("9223372036854775808", extension::MaxBodySize), -1);
    const QByteArray digest(64, 'a');
    const QByteArray offer = extension::CmdOffer + ' ';
    const std::pair<QByteArray, qint64> offers[] = {
        {offer + "0 " + digest, 0},           {offer + "312 " + digest, 312},
        {offer + "007 " + digest, -1},        {offer + "-1 " + digest, -1},
        {offer + "1 " + digest.chopped(1), -1}, {offer + "1 " + digest + "a", -1},
        {offer + "1 " + digest.toUpper(), -1}, {offer + "1  " + digest, -1},
        {offer + "1", -1},                     {extension::CmdOffer + "1 " + digest, -1},
    };
    for (const auto &[line, offset] : offers) {
        const std::optional<extension::Offer> parsed = extension::parseOffer(line);
        EXPECT_EQ(parsed ? parsed->offset : -1, offset) << line.constData();
        if (parsed)
            EXPECT_EQ(extension::offerLine(*parsed), line);
    }
    const extension::Offer held{312, digest};
    const std::pair<QByteArray, qint64> starts[] = {{"0", 0}, {"312", 312}, {"311", -1}, {"0312", -1}, {"", -1}};
    for (const auto &[line, start] : starts)
        EXPECT_EQ(extension::parseStart(line, held), start) << line.constData();
    EXPECT_EQ(extension::parseId("0"), -1);
    EXPECT_EQ(extension::parseId("42"), 42);
    // An offer's word alone or before a blank is the protocol's, however ill formed the rest; a line
    // that only begins with its bytes is not.
    const std::pair<QByteArray, bool> offerLines[] = {
        {offer + "0 " + digest, true},
        {extension::CmdOffer, true},
        {offer, true},
        {offer + "x", true},
        {extension::CmdOffer + "1 " + digest, false},
        {extension::CmdOffer.chopped(1), false},
        {"127.0.0.1:5000" + extension::CmdOffer, false},
        {"", false},
    };
    for (const auto &[line, isOffer] : offerLines)
        EXPECT_EQ(extension::isOfferLine(line), isOffer) << line.toHex().constData();
    EXPECT_EQ(extension::offerLine(extension::emptyOffer()), offer + "0 " + Sha256().hex());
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
