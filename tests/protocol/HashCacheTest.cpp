#include "protocol/HashCache.h"
#include "protocol/Extension.h"
#include "protocol/ReceivedFile.h"
#include "support/TempDir.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace tolvane;

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(11);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

class HashOnce : public testing::Test
{
protected:
    void SetUp() override { extension::HashCache::shared().clear(); }
    void TearDown() override { extension::HashCache::shared().clear(); }
    TempDir down;
    const QByteArray body = randomBytes(3 * 1024 * 1024);
};

} // namespace

// A receiver's second offer of the same part (a peer that tries again, or two that ask) reads nothing:
// its digest and the state after it are remembered; a part that changed is hashed anew.
TEST_F(HashOnce, ASecondOfferOfTheSamePartIsNotHashedAgain)
{
    down.write("f.bin.part", body.left(2 * 1024 * 1024));
    const auto offerNow = [&] {
        const auto part = ReceivedFile::Part::take(down.path(), "f.bin", body.size());
        return part->offer();
    };
    const qint64 before = extension::hashedBytes();
    const extension::Offer first = offerNow();
    EXPECT_EQ(extension::hashedBytes() - before, 2 * 1024 * 1024);
    EXPECT_EQ(first.digest, Sha256::hexOf(body.left(2 * 1024 * 1024)));
    const qint64 again = extension::hashedBytes();
    const extension::Offer second = offerNow();
    EXPECT_EQ(extension::hashedBytes(), again);
    EXPECT_EQ(second.offset, first.offset);
    EXPECT_EQ(second.digest, first.digest);

    // One more byte: another file as far as the hash goes.
    QFile part(down.file("f.bin.part"));
    ASSERT_TRUE(part.open(QIODevice::Append));
    part.write(body.mid(2 * 1024 * 1024, 1));
    part.close();
    const extension::Offer grown = offerNow();
    EXPECT_EQ(grown.offset, 2 * 1024 * 1024 + 1);
    EXPECT_EQ(grown.digest, Sha256::hexOf(body.left(2 * 1024 * 1024 + 1)));
    EXPECT_GT(extension::hashedBytes(), again);
}

// The sender's check of an offer goes on from the remembered state: the resume it decides is the same,
// and the digest it goes on with ends in the whole file's.
TEST_F(HashOnce, ASendersSecondCheckOfAnOfferIsNotHashedAgain)
{
    const QString path = down.write("s.bin", body);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const extension::Offer offer{1024 * 1024, Sha256::hexOf(body.left(1024 * 1024))};
    const extension::Resume first = extension::resumeFor(fd, offer);
    const qint64 again = extension::hashedBytes();
    extension::Resume second = extension::resumeFor(fd, offer);
    EXPECT_EQ(extension::hashedBytes(), again);
    EXPECT_EQ(first.start, offer.offset);
    EXPECT_EQ(second.start, offer.offset);
    second.held.add(body.mid(offer.offset));
    EXPECT_EQ(second.held.hex(), Sha256::hexOf(body));
    // An offer that is not the file's beginning is still none.
    EXPECT_EQ(extension::resumeFor(fd, {offer.offset, Sha256::hexOf("other")}).start, 0);
    ::close(fd);
}

// A hash that is told its progress hears counts that grow up to the total, the last one the total.
TEST_F(HashOnce, ProgressGrowsToTheTotal)
{
    const QString path = down.write("p.bin", body);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::pair<qint64, qint64>> told;
    extension::Bound bound;
    bound.progress = [&](qint64 done, qint64 total) { told.emplace_back(done, total); };
    Sha256 digest;
    ASSERT_TRUE(extension::prefixDigest(fd, body.size(), digest, bound));
    EXPECT_EQ(digest.hex(), Sha256::hexOf(body));
    qint64 last = 0;
    for (const auto &[done, total] : told) {
        EXPECT_EQ(total, body.size());
        EXPECT_GE(done, last);
        last = done;
    }
    if (!told.empty())
        EXPECT_EQ(told.back().first, body.size());
    ::close(fd);
}

TEST(HashCache, IsBoundedTheLeastRecentlyUsedGoingFirst)
{
    extension::HashCache cache;
    cache.setCapacity(2);
    const extension::FileStamp a{1, 1, 10, 5}, b{1, 2, 10, 5}, c{1, 3, 10, 5};
    cache.remember(a, 10, Sha256());
    cache.remember(b, 10, Sha256());
    EXPECT_TRUE(cache.find(a, 10));
    cache.remember(c, 10, Sha256());
    EXPECT_TRUE(cache.find(a, 10));
    EXPECT_FALSE(cache.find(b, 10));
    EXPECT_TRUE(cache.find(c, 10));
    EXPECT_FALSE(cache.find(c, 9));
}
