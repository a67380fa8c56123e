#include "raw/SavedMessages.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace tolvane::raw;

// Failures and test names show texts and cases as they read.
static void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

TEST(SavedMessages, AFileReadsAsItsMessages)
{
    const QString text = QStringLiteral("# greetings\r\n"
                                        "\r\n"
                                        "hello\ttext\t0\tGET / HTTP/1.0\\r\\n\\r\\n\r\n"
                                        "ping\tHEX\t250\t2a 31 0d 0a\n"
                                        "tabbed\ttext\t10\ta\tb\n"
                                        "   \n");
    const MessagesParse parse = parseMessages(text);
    ASSERT_TRUE(parse.error.isEmpty()) << parse.error.toStdString();
    ASSERT_EQ(parse.messages.size(), 3u);
    EXPECT_EQ(parse.messages[0].name, QStringLiteral("hello"));
    EXPECT_EQ(bytesOf(parse.messages[0], Encoding::Utf8).bytes, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse.messages[1].form, SavedMessage::Form::Hex);
    EXPECT_EQ(parse.messages[1].delayMs, 250);
    EXPECT_EQ(bytesOf(parse.messages[1], Encoding::Utf8).bytes, "*1\r\n");
    EXPECT_EQ(bytesOf(parse.messages[2], Encoding::Utf8).bytes, "a\tb")
        << "the content is the rest of the line";
}

struct BadMessages
{
    const char *text;
    int line;
    const char *says;
};
static void PrintTo(const BadMessages &c, std::ostream *os)
{
    *os << "line " << c.line << " of " << QByteArray(c.text).toPercentEncoding(" #").toStdString();
}

class MessagesFileErrors : public testing::TestWithParam<BadMessages>
{
};

TEST_P(MessagesFileErrors, ABadLineIsRefusedWithItsNumber)
{
    const BadMessages &c = GetParam();
    const MessagesParse parse = parseMessages(QString::fromUtf8(c.text));
    EXPECT_TRUE(parse.messages.empty());
    EXPECT_EQ(parse.errorLine, c.line);
    EXPECT_TRUE(parse.error.startsWith(QStringLiteral("메시지 파일 %1번째 줄: ").arg(c.line)))
        << parse.error.toStdString();
    EXPECT_TRUE(parse.error.contains(QString::fromUtf8(c.says))) << parse.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, MessagesFileErrors,
                         testing::Values(BadMessages{"a\ttext\t0\tok\n# c\nb\ttext\t0\n", 3, "네 칸"},
                                         BadMessages{"a\tbinary\t0\tx\n", 1, "text 또는 hex"},
                                         BadMessages{"\na\ttext\t-5\tx\n", 2, "지연"},
                                         BadMessages{"a\ttext\tsoon\tx\n", 1, "지연"},
                                         BadMessages{"a\ttext\t0\tok\r\nb\ttext\t0\tbad \\q\r\n", 2,
                                                     "잘못된 이스케이프: 5번째 글자"},
                                         BadMessages{"a\thex\t0\t41 4\n", 1, "16진수 자릿수가 홀수입니다"}));

TEST(SavedMessages, FormattedMessagesReadBackTheSame)
{
    const std::vector<SavedMessage> messages{
        {QStringLiteral("요청"), SavedMessage::Form::Text, QStringLiteral("GET /\\r\\n"), 0},
        {QStringLiteral("#1"), SavedMessage::Form::Hex, QStringLiteral("00 ff"), 100},
        {QStringLiteral("typed\tname"), SavedMessage::Form::Text, QStringLiteral("a\tb\nc"), 5},
    };
    const MessagesParse parse = parseMessages(formatMessages(messages));
    ASSERT_TRUE(parse.error.isEmpty()) << parse.error.toStdString();
    ASSERT_EQ(parse.messages.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(parse.messages[i].form, messages[i].form);
        EXPECT_EQ(parse.messages[i].delayMs, messages[i].delayMs);
        EXPECT_EQ(bytesOf(parse.messages[i], Encoding::Utf8).bytes,
                  bytesOf(messages[i], Encoding::Utf8).bytes);
    }
    EXPECT_EQ(parse.messages[1].name, QStringLiteral("#1"));
    EXPECT_EQ(parse.messages[2].name, QStringLiteral("typed name"));
}

TEST(SavedMessages, AFileThatCantBeReadSaysWhy)
{
    TempDir dir;
    const MessagesParse missing = readMessagesFile(dir.file(QStringLiteral("none.txt")));
    EXPECT_TRUE(missing.messages.empty());
    EXPECT_TRUE(missing.error.startsWith(QStringLiteral("메시지 파일을 읽을 수 없습니다: ")))
        << missing.error.toStdString();
    const MessagesParse read =
        readMessagesFile(dir.write(QStringLiteral("m.txt"), "a\ttext\t0\t\xed\x95\x9c\n"));
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(bytesOf(read.messages[0], Encoding::Cp949).bytes, "\xc7\xd1");
}
