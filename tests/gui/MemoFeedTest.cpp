// Lines gathered by a MemoFeed reach the memo exactly as single appends would, and in order with lines
// appended directly.

#include "app/MemoLog.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QtTest>

#include <functional>
#include <thread>
#include <vector>

using tolvane::appendLine;
using tolvane::MemoFeed;

// Each test builds its own memo on the stack and a feed with new that it never deletes: the feed
// is handed the memo and ends with it, which the last test depends on. Lines given to add() wait
// for the event loop, so tests either poll with QTRY_COMPARE or call flush().
class MemoFeedTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aBurstMakesTheSameLinesAsSingleAppends_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("one") << QStringList{QStringLiteral("127.0.0.1사용자 ＞ 안녕")};
        // Empty lines stand first, in the middle and last, the places where joining lines into one
        // text could lose one.
        QTest::newRow("empty lines and a lone CR")
            << QStringList{QString(), QStringLiteral("a"), QString(), QStringLiteral("b\rc"), QString()};
        QStringList many;
        // Two full turns and 7 lines more, so the rest needs a third turn. The user number repeats
        // after 200 lines but the line number does not, so a lost or swapped line shows.
        for (int i = 0; i < MemoFeed::MaxLinesPerTurn * 2 + 7; ++i)
            many << QStringLiteral("user%1 ＞ line %2").arg(i % 200).arg(i);
        QTest::newRow("longer than a turn") << many;
    }
    void aBurstMakesTheSameLinesAsSingleAppends()
    {
        QFETCH(QStringList, lines);
        // (An empty memo stays empty after a single empty line, so that case starts with a line.)
        for (const bool startsEmpty : {true, false}) {
            if (startsEmpty && lines.first().isEmpty())
                continue;
            QPlainTextEdit single;
            QPlainTextEdit batched;
            auto *feed = new MemoFeed(&batched);
            if (!startsEmpty) {
                single.appendPlainText(QStringLiteral("before"));
                batched.appendPlainText(QStringLiteral("before"));
            }
            // Two separate memos are needed: appendLine() on the fed memo would bring the gathered
            // lines in early and hide the batching.
            for (const QString &line : lines) {
                appendLine(&single, line);
                feed->add(line);
            }
            QTRY_COMPARE(batched.toPlainText(), single.toPlainText());
            // toPlainText() also turns a line separator inside a block into a newline, so equal
            // text alone would not prove equal blocks.
            QCOMPARE(batched.blockCount(), single.blockCount());
        }
    }

    // Whatever a text holds, appended it is exactly one line, control characters shown as pictures.
    void aTextIsAlwaysOneLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("CR") << QStringLiteral("x\r:파일 받기 완료!") << QStringLiteral("x\u240D:파일 받기 완료!");
        QTest::newRow("LF") << QStringLiteral("a\nb") << QStringLiteral("a\u240Ab");
        // Pictures sit at U+2400 plus the code, so CR (0x0D) gives U+240D; DEL (0x7F) is outside
        // that run and has U+2421. CR LF makes two pictures, not one.
        QTest::newRow("CR LF, form feed, DEL") << QStringLiteral("a\r\n\f\x7f") << QStringLiteral("a\u240D\u240A\u240C\u2421");
        QTest::newRow("tab stays") << QStringLiteral("a\tb") << QStringLiteral("a\tb");
    }
    void aTextIsAlwaysOneLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QPlainTextEdit direct;
        // With a line already there, a count of 2 means the text added exactly one block.
        appendLine(&direct, QStringLiteral("before"));
        appendLine(&direct, text);
        QCOMPARE(direct.blockCount(), 2);
        QCOMPARE(direct.document()->lastBlock().text(), shown);

        QPlainTextEdit fed;
        auto *feed = new MemoFeed(&fed);
        feed->add(QStringLiteral("before"));
        feed->add(text);
        // A line after the text shows that it neither splits nor runs into its neighbour.
        feed->add(QStringLiteral("after"));
        feed->flush();
        QCOMPARE(fed.toPlainText(), QStringLiteral("before\n") + shown + QStringLiteral("\nafter"));
    }

    void directLinesComeAfterTheGatheredOnes()
    {
        QPlainTextEdit memo;
        auto *feed = new MemoFeed(&memo);
        feed->add(QStringLiteral("a"));
        feed->add(QStringLiteral("b"));
        // No event loop runs between here and the check, so appendLine() itself has to bring in
        // "a" and "b" before it adds "c".
        appendLine(&memo, QStringLiteral("c"));
        QCOMPARE(memo.toPlainText(), QStringLiteral("a\nb\nc"));
        feed->add(QStringLiteral("d"));
        QTRY_COMPARE(memo.toPlainText(), QStringLiteral("a\nb\nc\nd"));
        // Nothing is held back to come twice.
        feed->flush();
        QCOMPARE(memo.blockCount(), 4);
    }

    void flushAddsEverythingAtOnce()
    {
        QPlainTextEdit memo;
        auto *feed = new MemoFeed(&memo);
        // One line more than a turn takes, so flush() must not stop at the turn's limit. Counting
        // starts at 0, so the last line reads MaxLinesPerTurn.
        for (int i = 0; i < MemoFeed::MaxLinesPerTurn + 1; ++i)
            feed->add(QString::number(i));
        feed->flush();
        QCOMPARE(memo.blockCount(), MemoFeed::MaxLinesPerTurn + 1);
        QCOMPARE(memo.document()->lastBlock().text(), QString::number(MemoFeed::MaxLinesPerTurn));
    }

    void linesFromOtherThreadsArriveInTheOrderEachSentThem()
    {
        QPlainTextEdit memo;
        auto *feed = new MemoFeed(&memo);
        constexpr int Threads = 4, Lines = 3000;
        std::vector<std::thread> senders;
        for (int t = 0; t < Threads; ++t)
            senders.emplace_back([t, add = feed->adder()] {
                for (int i = 0; i < Lines; ++i)
                    add(QStringLiteral("%1 %2").arg(t).arg(i));
            });
        // Joining blocks this thread, so add() must not wait for the memo's thread or the test
        // would hang. The lines pile up until the event loop runs below.
        for (std::thread &sender : senders)
            sender.join();
        QTRY_COMPARE(memo.blockCount(), Threads * Lines);
        // next[t] is the number expected from sender t. Senders may interleave freely: "0 0", "1
        // 0", "0 1" passes, while "0 1" before "0 0" fails.
        std::vector<int> next(Threads, 0);
        for (const QString &line : memo.toPlainText().split(QLatin1Char('\n'))) {
            const QStringList parts = line.split(QLatin1Char(' '));
            const int t = parts.value(0).toInt();
            QCOMPARE(parts.value(1).toInt(), next[size_t(t)]++);
        }
    }

    void anAdderOutlivingItsFeedAddsNothing()
    {
        std::function<void(const QString &)> add;
        {
            QPlainTextEdit memo;
            // The inner scope ends without running the event loop, so the feed can go while
            // "shown" is still waiting.
            add = (new MemoFeed(&memo))->adder();
            add(QStringLiteral("shown"));
        }
        add(QStringLiteral("nowhere"));
        // Anything it had posted goes with the feed.
        QCoreApplication::sendPostedEvents();
    }
};

// Widgets need a full application object, which this macro makes.
QTEST_MAIN(MemoFeedTest)
#include "MemoFeedTest.moc"
