#include "protocol/ReceivedFile.h"
#include "protocol/Connection.h"
#include "protocol/ProtocolError.h"
#include "protocol/VerifiedReceive.h"
#include "support/Dial.h"
#include "support/RawPeer.h"
#include "support/TempDir.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;

TEST(ReceivedFile, StoredNameKeepsOnlyTheNamePart)
{
    const std::pair<QString, QString> accepted[] = {
        {"../x", "x"},
        {"..\\x", "x"},
        {"C:x", "x"},
        {"/etc/passwd", "passwd"},
        {"a/b", "b"},
        {QStringLiteral("한글.txt"), QStringLiteral("한글.txt")},
        {QStringLiteral("\uFFFD.bin"), QStringLiteral("\uFFFD.bin")},
    };
    for (const auto &[peer, stored] : accepted)
        EXPECT_EQ(ReceivedFile::storedName(peer), stored) << peer.toStdString();

    const QString refused[] = {"",          ".",       "..",
                               "a/",        "x/..",    QString("a") + QChar(0) + "b",
                               "tab\there", "del\x7f", QString(300, QLatin1Char('n'))};
    for (const QString &peer : refused)
        EXPECT_THROW(ReceivedFile::storedName(peer), ProtocolError) << peer.toStdString();
}

TEST(ReceivedFile, CommitReplacesTheTarget)
{
    TempDir dir;
    dir.write("f.bin", "old");
    {
        ReceivedFile received(dir.path(), "f.bin");
        received.file().write("new body");
        EXPECT_EQ(dir.read("f.bin"), "old");
        EXPECT_EQ(received.commit(), dir.file("f.bin"));
    }
    EXPECT_EQ(dir.read("f.bin"), "new body");
    // A single entry shows that no temporary file outlives the commit.
    EXPECT_EQ(dir.entries(), QStringList{"f.bin"});
}

TEST(ReceivedFile, AFailedTransferKeepsTheOldFileAndAPart)
{
    TempDir dir;
    dir.write("f.bin", "old");
    {
        ReceivedFile received(dir.path(), "f.bin");
        received.file().write("partial");
        EXPECT_EQ(received.keepPartial(), dir.file("f.bin.part"));
    }
    EXPECT_EQ(dir.read("f.bin"), "old");
    EXPECT_EQ(dir.read("f.bin.part"), "partial");
    EXPECT_EQ(dir.entries().size(), 2);
}

TEST(ReceivedFile, ASymlinkNamedLikeTheTargetIsReplacedNotFollowed)
{
    TempDir dir;
    TempDir outside;
    outside.write("victim", "keep");
    ASSERT_TRUE(QFile::link(outside.file("victim"), dir.file("f.bin")));
    {
        ReceivedFile received(dir.path(), "f.bin");
        received.file().write("data");
        received.commit();
    }
    EXPECT_EQ(outside.read("victim"), "keep");
    EXPECT_FALSE(QFileInfo(dir.file("f.bin")).isSymLink());
    EXPECT_EQ(dir.read("f.bin"), "data");
}

TEST(ReceivedFile, MissingFolderIsAnError)
{
    EXPECT_THROW(ReceivedFile("/nonexistent-folder-of-tolvane/", "x"), ProtocolError);
}

TEST(ReceivedFile, ABodyThatCantTakeItsPlaceIsKeptAsAPart)
{
    TempDir dir;
    // A folder already holds the target name, which makes commit() throw; the object must stay
    // usable so that keepPartial() can still save the body.
    ASSERT_TRUE(QDir(dir.path()).mkdir("victim"));
    {
        ReceivedFile received(dir.path(), "victim");
        received.file().write("all of it");
        EXPECT_THROW(received.commit(), ProtocolError);
        EXPECT_EQ(received.keepPartial(), dir.file("victim.part"));
    }
    EXPECT_EQ(dir.read("victim.part"), "all of it");
    EXPECT_TRUE(QFileInfo(dir.file("victim")).isDir());
}

TEST(ReceivedFile, WhenEvenThePartNameIsTakenTheBytesStayUnderTheirTemporaryName)
{
    TempDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("victim"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("victim.part"));
    QString kept;
    {
        ReceivedFile received(dir.path(), "victim");
        received.file().write("all of it");
        kept = received.keepPartial();
    }
    // Opened by the returned path, since the test fixes no name for it.
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << kept.toStdString();
    EXPECT_EQ(file.readAll(), "all of it");
}

namespace {

QByteArray bytesOf(char fill, qsizetype size)
{
    QByteArray bytes(size, fill);
    for (qsizetype i = 0; i < size; i += 7)
        bytes[i] = char(i / 7);
    return bytes;
}

constexpr qsizetype Held = 3000; // bytes of the sender's file the part holds

struct stat statOf(const QString &path)
{
    struct stat info = {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// A receiver of the protocol of two Tolvanes on a loopback connection, run on a thread of its own as a
// transfer's thread runs it, with this test as the sender: the sender stops after the offer, so the
// test may change the folder before it goes on.
class Receiving : public testing::Test
{
protected:
    void SetUp() override { down.write("f.bin.part", sent.left(Held)); }
    void TearDown() override
    {
        if (receiver.joinable())
            receiver.join();
    }

    // Starts receiving an upload (its offer made now, for the peer) or a delivery (whose request went
    // with the offer of part, taken before).
    void start(bool upload, std::shared_ptr<ReceivedFile::Part> part = nullptr)
    {
        if (!upload)
            offered.set_value(part->offer());
        receiver = std::thread([this, upload, part = std::move(part)] {
            try {
                const auto logged = [](const QString &) {};
                digest = upload ? extension::receiveUpload(
                                      *pair.ours, down.path(), logged,
                                      [this](const extension::Offer &offer) { offered.set_value(offer); })
                                : extension::receiveDelivery(*pair.ours, down.path(), logged, part);
            } catch (const std::exception &e) {
                failure = e.what();
            }
        });
        pair.theirs.send("f.bin\r\n" + QByteArray::number(sent.size()) + "\r\n");
    }
    extension::Offer offer()
    {
        std::future<extension::Offer> future = offered.get_future();
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << "no offer";
        return future.get();
    }
    // The rest of the message as a sender sends it: from the offer's offset when its file begins with
    // the bytes offered, else from 0; then the digest of the whole file.
    void sendRest(const extension::Offer &offer)
    {
        const bool resumes = offer.offset > 0 && offer.offset <= sent.size() &&
                             Sha256::hexOf(sent.left(offer.offset)) == offer.digest;
        const qint64 from = resumes ? offer.offset : 0;
        pair.theirs.send(QByteArray::number(from) + "\r\n" + sent.mid(from) + Sha256::hexOf(sent) + "\r\n");
        receiver.join();
    }

    TempDir down, outside;
    const QByteArray sent = bytesOf('s', 10000);
    struct Pair
    {
        RawListener listener;
        std::unique_ptr<Connection> ours = dial("127.0.0.1", listener.port());
        RawPeer theirs = listener.accept();
    } pair;
    std::promise<extension::Offer> offered;
    std::thread receiver;
    QByteArray digest;
    std::string failure;
};

// What may happen to the part between the offer and the sender's start line.
struct Swap
{
    const char *name;
    std::function<void(const TempDir &down)> swap;
    bool resumes; // the transfer still goes on from the part, else it fails
};

void PrintTo(const Swap &swap, std::ostream *out)
{
    *out << swap.name;
}

const QByteArray Other = bytesOf('o', Held);

const Swap Swaps[] = {
    // Another peer's upload of the same name, broken off after exactly as many bytes.
    {"AnotherUploadOfTheNameBrokenOff",
     [](const TempDir &down) {
         ReceivedFile other(down.path(), "f.bin");
         other.file().write(Other);
         other.keepPartial();
     },
     true},
    // Another peer's whole upload named like the part.
    {"AnUploadNamedLikeThePart",
     [](const TempDir &down) {
         ReceivedFile other(down.path(), "f.bin.part");
         other.file().write(Other);
         try {
             other.commit();
         } catch (const ProtocolError &) {
             other.keepPartial();
         }
     },
     true},
    // Something else on this machine puts another file in its place.
    {"AnotherFileRenamedOverIt",
     [](const TempDir &down) {
         down.write("elsewhere", Other);
         ASSERT_EQ(::rename(QFile::encodeName(down.file("elsewhere")).constData(),
                            QFile::encodeName(down.file("f.bin.part")).constData()),
                   0);
     },
     false},
};

class PartSwapped : public Receiving, public testing::WithParamInterface<std::tuple<bool, Swap>>
{
};

// The part hashed for the offer is the very file the rest is written on: whatever takes its name in
// between, the file that takes the final name holds the sender's bytes, and a digest reported as
// checked is the stored file's own.
TEST_P(PartSwapped, BetweenTheOfferAndTheStartNothingElseIsGluedToTheRest)
{
    const auto &[upload, swap] = GetParam();
    start(upload, upload ? nullptr : ReceivedFile::Part::take(down.path(), "f.bin", sent.size()));
    const extension::Offer offered = offer();
    ASSERT_EQ(offered.offset, Held);
    swap.swap(down);
    sendRest(offered);
    if (swap.resumes) {
        EXPECT_EQ(failure, "");
        EXPECT_EQ(digest, Sha256::hexOf(sent));
        EXPECT_EQ(down.read("f.bin"), sent);
    } else {
        EXPECT_NE(failure, "");
        EXPECT_EQ(digest, "");
        EXPECT_FALSE(down.exists("f.bin"));
    }
    if (down.exists("f.bin")) {
        EXPECT_EQ(Sha256::hexOf(down.read("f.bin")), Sha256::hexOf(sent));
    }
}

INSTANTIATE_TEST_SUITE_P(ReceivedFile, PartSwapped,
                         testing::Combine(testing::Bool(), testing::ValuesIn(Swaps)), [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "Upload" : "Delivery") +
                                    std::get<1>(info.param).name;
                         });

// A part that is not a plain file of the folder's own.
struct Foreign
{
    const char *name;
    // Makes down's "f.bin.part" from the file at outside's "kept", which holds the part's bytes.
    std::function<bool(const QString &kept, const QString &part)> make;
};

void PrintTo(const Foreign &foreign, std::ostream *out)
{
    *out << foreign.name;
}

const Foreign Foreigns[] = {
    // A file outside that only the server may read.
    {"ASymbolicLinkOut",
     [](const QString &kept, const QString &part) {
         return ::symlink(QFile::encodeName(kept).constData(), QFile::encodeName(part).constData()) == 0;
     }},
    // A backup made with cp -al, rsync --link-dest or a dedup tool.
    {"AHardLinkWithAnotherName",
     [](const QString &kept, const QString &part) {
         return ::link(QFile::encodeName(kept).constData(), QFile::encodeName(part).constData()) == 0;
     }},
};

class ForeignPart : public Receiving, public testing::WithParamInterface<std::tuple<bool, Foreign>>
{
};

// Such a part is never offered, nor hashed for a peer, nor written: the file outside stays as it was,
// and the file received is a file of its own.
TEST_P(ForeignPart, IsNeitherOfferedNorWritten)
{
    const auto &[upload, foreign] = GetParam();
    const QByteArray kept = sent.left(Held);
    outside.write("kept", kept);
    ASSERT_TRUE(QFile::remove(down.file("f.bin.part")));
    ASSERT_TRUE(foreign.make(outside.file("kept"), down.file("f.bin.part")));
    start(upload, upload ? nullptr : ReceivedFile::Part::take(down.path(), "f.bin", sent.size()));
    const extension::Offer offered = offer();
    EXPECT_EQ(offered.offset, 0);
    EXPECT_EQ(offered.digest, Sha256().hex());
    sendRest(offered);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(down.read("f.bin"), sent);
    EXPECT_EQ(outside.read("kept"), kept);
    EXPECT_NE(statOf(down.file("f.bin")).st_ino, statOf(outside.file("kept")).st_ino);
}

INSTANTIATE_TEST_SUITE_P(ReceivedFile, ForeignPart,
                         testing::Combine(testing::Bool(), testing::ValuesIn(Foreigns)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "Upload" : "Delivery") +
                                    std::get<1>(info.param).name;
                         });

} // namespace

// Two transfers of one name under way together never share its part: the second is offered nothing,
// and what it keeps of a broken transfer leaves the first one's part alone.
TEST(ReceivedFile, APartInUseIsTakenByNoOtherTransfer)
{
    TempDir down;
    down.write("f.bin.part", "held bytes");
    std::shared_ptr<ReceivedFile::Part> first = ReceivedFile::Part::take(down.path(), "f.bin", 100);
    EXPECT_EQ(first->offer().offset, 10);
    EXPECT_EQ(ReceivedFile::Part::take(down.path(), "f.bin", 100)->offer().offset, 0);
    QString kept;
    {
        ReceivedFile second(down.path(), "f.bin");
        second.file().write("second's");
        kept = second.keepPartial();
    }
    EXPECT_NE(kept, down.file("f.bin.part"));
    EXPECT_EQ(down.read("f.bin.part"), "held bytes");
    first.reset();
    EXPECT_EQ(ReceivedFile::Part::take(down.path(), "f.bin", 100)->offer().digest,
              Sha256::hexOf("held bytes"));
}
