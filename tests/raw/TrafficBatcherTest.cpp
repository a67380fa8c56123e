#include "raw/TrafficBatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace tolvane;
using namespace tolvane::raw;
using traffic::Direction;
using traffic::Origin;

namespace {

const QString Peer = QStringLiteral("127.0.0.1");

// Waits until condition holds; false only when it never does (a hang).
template <typename Condition> bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

QList<QByteArray> bytesOf(const std::vector<Entry> &entries)
{
    QList<QByteArray> bytes;
    for (const Entry &entry : entries)
        bytes.append(entry.bytes);
    return bytes;
}

} // namespace

TEST(TrafficBatcher, BytesJoinTheirEntryUntilAPause)
{
    TrafficBatcher batcher;
    batcher.add(1, Peer, Direction::In, Origin::Peer, "ab", 1000);
    batcher.add(1, Peer, Direction::In, Origin::Peer, "cd", 1030);
    EXPECT_TRUE(batcher.take(1079).empty()) << "49 ms after the last bytes the entry is still open";
    const std::vector<Entry> first = batcher.take(1080);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes, "abcd");
    EXPECT_EQ(first[0].time, 1000);
    EXPECT_EQ(first[0].stream, 1u);
    EXPECT_EQ(first[0].address, Peer);

    // A pause between two adds closes the first entry at the second.
    batcher.add(1, Peer, Direction::In, Origin::Peer, "ef", 2000);
    batcher.add(1, Peer, Direction::In, Origin::Peer, "gh", 2050);
    EXPECT_EQ(bytesOf(batcher.take(2050)), QList<QByteArray>{"ef"});
    const std::vector<Entry> rest = batcher.takeAll();
    EXPECT_EQ(bytesOf(rest), QList<QByteArray>{"gh"});
    EXPECT_EQ(rest[0].time, 2050);
    EXPECT_EQ(batcher.pendingBytes(), 0);

    // A clock set back is a pause: the entry doesn't wait for the clock to catch up.
    batcher.add(1, Peer, Direction::In, Origin::Peer, "ij", 9000);
    EXPECT_EQ(bytesOf(batcher.take(3000)), QList<QByteArray>{"ij"});
}

TEST(TrafficBatcher, AnEntryHoldsAtMostMaxEntryBytes)
{
    TrafficBatcher batcher;
    const QByteArray big(TrafficBatcher::MaxEntryBytes * 2 + 10, 'x');
    batcher.add(1, Peer, Direction::In, Origin::Peer, big, 0);
    const std::vector<Entry> full = batcher.take(0);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0].bytes.size(), TrafficBatcher::MaxEntryBytes);
    EXPECT_EQ(full[1].bytes.size(), TrafficBatcher::MaxEntryBytes);
    // Small adds fill the open entry up to the cap, and the rest starts the next one.
    batcher.add(1, Peer, Direction::In, Origin::Peer, QByteArray(TrafficBatcher::MaxEntryBytes - 5, 'y'), 1);
    const std::vector<Entry> joined = batcher.take(1);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].bytes, QByteArray(10, 'x') + QByteArray(TrafficBatcher::MaxEntryBytes - 10, 'y'));
    EXPECT_EQ(bytesOf(batcher.takeAll()), QList<QByteArray>{QByteArray(5, 'y')});
}

TEST(TrafficBatcher, InterleavedStreamsAndWaysAreEntriesInTheirOrder)
{
    TrafficBatcher batcher;
    const QString other = QStringLiteral("127.0.0.2");
    batcher.add(1, Peer, Direction::In, Origin::Peer, "1", 5);
    batcher.add(2, other, Direction::In, Origin::Peer, "2", 5);
    batcher.add(1, Peer, Direction::In, Origin::Peer, "3", 5);
    batcher.add(1, Peer, Direction::Out, Origin::Typed, "4", 5);
    batcher.add(1, Peer, Direction::Out, Origin::Rule, "5", 5);
    batcher.add(1, Peer, Direction::Out, Origin::Rule, "6", 6);
    const std::vector<Entry> closed = batcher.take(6);
    EXPECT_EQ(bytesOf(closed), (QList<QByteArray>{"1", "2", "3", "4"}));
    ASSERT_EQ(closed.size(), 4u);
    EXPECT_EQ(closed[1].stream, 2u);
    EXPECT_EQ(closed[1].address, other);
    EXPECT_EQ(closed[3].direction, Direction::Out);
    EXPECT_EQ(closed[3].origin, Origin::Typed);
    const std::vector<Entry> open = batcher.takeAll();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].bytes, "56");
    EXPECT_EQ(open[0].origin, Origin::Rule);
}

class TrafficBatcherBound : public testing::Test
{
protected:
    // Entries not yet taken up to the bound: the next add waits.
    void fill()
    {
        const QByteArray chunk(TrafficBatcher::MaxEntryBytes, 'z');
        for (qsizetype n = 0; n < TrafficBatcher::MaxPendingBytes; n += chunk.size())
            batcher.add(1, Peer, Direction::In, Origin::Peer, chunk, 0);
        ASSERT_EQ(batcher.pendingBytes(), TrafficBatcher::MaxPendingBytes);
    }

    // An add on a thread of its own, as a connection's reader makes it; waits until it waits.
    std::future<void> blockedAdd()
    {
        auto added = std::async(std::launch::async,
                                [this] { batcher.add(2, Peer, Direction::In, Origin::Peer, "late", 1); });
        EXPECT_TRUE(eventually([this] { return batcher.waitingAdds() == 1; }));
        return added;
    }

    TrafficBatcher batcher;
};

TEST_F(TrafficBatcherBound, AWaitingAddGoesOnWhenTheTakerCatchesUp)
{
    fill();
    std::future<void> added = blockedAdd();
    EXPECT_EQ(batcher.take(0).size(),
              size_t(TrafficBatcher::MaxPendingBytes / TrafficBatcher::MaxEntryBytes));
    ASSERT_EQ(added.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(bytesOf(batcher.takeAll()), QList<QByteArray>{"late"}) << "nothing is dropped";
}

TEST_F(TrafficBatcherBound, StopEndsTheWaitAndLaterAddsDoNotWait)
{
    fill();
    std::future<void> added = blockedAdd();
    batcher.stop();
    ASSERT_EQ(added.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    batcher.add(3, Peer, Direction::In, Origin::Peer, "after", 2);
    const std::vector<Entry> all = batcher.takeAll();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].bytes, "late");
    EXPECT_EQ(all.back().bytes, "after");
}
