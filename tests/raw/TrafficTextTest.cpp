#include "raw/RateMeter.h"
#include "raw/TrafficDump.h"
#include "raw/TrafficEntry.h"
#include "support/TempDir.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::raw;

namespace {

Entry entryAt(traffic::Direction direction, traffic::Origin origin, QByteArray bytes)
{
    Entry entry;
    entry.stream = 7;
    entry.address = QStringLiteral("127.0.0.1");
    entry.direction = direction;
    entry.origin = origin;
    entry.time = QDateTime(QDate(2026, 5, 4), QTime(14, 3, 2, 123)).toMSecsSinceEpoch();
    entry.bytes = std::move(bytes);
    return entry;
}

} // namespace

TEST(TrafficEntry, TheHeadSaysWhenWhichWayWhoAndHowMuch)
{
    using traffic::Direction;
    using traffic::Origin;
    EXPECT_EQ(entryHead(entryAt(Direction::In, Origin::Peer, QByteArray(12, 'a'))),
              QStringLiteral("[14:03:02.123] 받음 127.0.0.1 · 12 바이트"));
    EXPECT_EQ(entryHead(entryAt(Direction::Out, Origin::Typed, "hello")),
              QStringLiteral("[14:03:02.123] 보냄 127.0.0.1 · 5 바이트"));
    EXPECT_EQ(entryHead(entryAt(Direction::Out, Origin::Rule, "x")),
              QStringLiteral("[14:03:02.123] 보냄(규칙) 127.0.0.1 · 1 바이트"));
    EXPECT_EQ(entryHead(entryAt(Direction::Out, Origin::Relayed, "x")),
              QStringLiteral("[14:03:02.123] 보냄(중계) 127.0.0.1 · 1 바이트"));
}

TEST(TrafficEntry, TheBodyIsTextLinesOrHexDumpLines)
{
    const Entry entry =
        entryAt(traffic::Direction::In, traffic::Origin::Peer, "HTTP/1.0 200 OK\r\n\r\nhi\x01");
    EXPECT_EQ(entryBody(entry, false, Encoding::Utf8),
              (QStringList{QStringLiteral("HTTP/1.0 200 OK\\r\\n"), QStringLiteral("\\r\\n"),
                           QStringLiteral("hi\\x01")}));
    EXPECT_EQ(entryBody(entryAt(traffic::Direction::In, traffic::Origin::Peer, "a\n"), false, Encoding::Utf8),
              QStringList{QStringLiteral("a\\n")});
    EXPECT_EQ(entryBody(entry, true, Encoding::Utf8), hexDumpLines(entry.bytes));
}

TEST(TrafficDump, EachEntryIsItsHeadBodyAndAnEmptyLine)
{
    TempDir dir;
    QString error;
    const QString path = dir.file(QStringLiteral("dump.txt"));
    {
        const auto dump = TrafficDump::open(path, false, Encoding::Utf8, &error);
        ASSERT_TRUE(dump) << error.toStdString();
        dump->write(entryAt(traffic::Direction::Out, traffic::Origin::Typed, "PING\r\n"));
        // Written as it happens: the entry is in the file before the dump is closed.
        EXPECT_EQ(dir.read(QStringLiteral("dump.txt")),
                  QStringLiteral("[14:03:02.123] 보냄 127.0.0.1 · 6 바이트\nPING\\r\\n\n\n").toUtf8());
        dump->write(entryAt(traffic::Direction::In, traffic::Origin::Peer, "+PONG\r\n"));
        EXPECT_FALSE(dump->failed());
    }
    EXPECT_EQ(dir.read(QStringLiteral("dump.txt")),
              QStringLiteral("[14:03:02.123] 보냄 127.0.0.1 · 6 바이트\nPING\\r\\n\n\n"
                             "[14:03:02.123] 받음 127.0.0.1 · 7 바이트\n+PONG\\r\\n\n\n")
                  .toUtf8());
}

TEST(TrafficDump, AFileThatCantBeMadeOrWrittenSaysSo)
{
    TempDir dir;
    QString error;
    const QString path = dir.file(QStringLiteral("no/such/dump.txt"));
    EXPECT_FALSE(TrafficDump::open(path, true, Encoding::Utf8, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("기록 파일을 열 수 없습니다: ") + path))
        << error.toStdString();

    const auto full = TrafficDump::open(QStringLiteral("/dev/full"), true, Encoding::Utf8, &error);
    ASSERT_TRUE(full) << error.toStdString();
    full->write(entryAt(traffic::Direction::In, traffic::Origin::Peer, "x"));
    EXPECT_TRUE(full->failed());
}

TEST(RateMeter, TheRateSpansTheLastWindow)
{
    RateMeter meter;
    EXPECT_EQ(meter.bytesInPerSecond(), 0);
    meter.sample(0, traffic::Counts{0, 0, 0, 0});
    EXPECT_EQ(meter.bytesInPerSecond(), 0) << "one sample is no rate";
    // 1,000 bytes a second in for five seconds, then 3,000; 500 out all along.
    qint64 in = 0;
    for (qint64 s = 1; s <= 10; ++s) {
        in += s <= 5 ? 1000 : 3000;
        meter.sample(s * 1000, traffic::Counts{in, 500 * s, s, s});
        if (s == 1) {
            EXPECT_DOUBLE_EQ(meter.bytesInPerSecond(), 1000);
        }
    }
    EXPECT_DOUBLE_EQ(meter.bytesInPerSecond(), 3000);
    EXPECT_DOUBLE_EQ(meter.bytesOutPerSecond(), 500);
    // A new connection's counts start from nothing again.
    meter.sample(11000, traffic::Counts{10, 0, 1, 0});
    EXPECT_EQ(meter.bytesInPerSecond(), 0);
    meter.sample(12000, traffic::Counts{110, 0, 2, 0});
    EXPECT_DOUBLE_EQ(meter.bytesInPerSecond(), 100);
}

TEST(RateMeter, RatesReadAsText)
{
    EXPECT_EQ(rateText(0), QStringLiteral("0 B/s"));
    EXPECT_EQ(rateText(512), QStringLiteral("512 B/s"));
    EXPECT_EQ(rateText(1229), QStringLiteral("1.2 KB/s"));
    EXPECT_EQ(rateText(3.4 * 1024 * 1024), QStringLiteral("3.4 MB/s"));
    EXPECT_EQ(rateText(1023.99 * 1024), QStringLiteral("1.0 MB/s"));
}
