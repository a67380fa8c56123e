#include "protocol/LogText.h"
#include "protocol/ReceivedFile.h"
#include "protocol/WireText.h"
#include "server/PeerLimits.h"
#include "server/TcpServer.h"
#include "support/RawPeer.h"
#include "support/ServerEvents.h"
#include "support/TempDir.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;

namespace {

class Limits : public testing::Test
{
protected:
    void start()
    {
        limits.watch(server);
        // Told after the limits, so a peer's close is counted before the test sees it.
        events = std::make_unique<ServerEvents>(server);
        server.start(0);
    }
    void TearDown() override { server.stop(); }

    // A peer that the server has listed (or refused, when refused is set).
    RawPeer arrive(const char *from, bool refused)
    {
        RawPeer peer = RawPeer::connect(server.port(), from);
        const QString address = QString::fromLatin1(from);
        if (refused) {
            EXPECT_TRUE(peer.waitClosed(10s));
        } else {
            EXPECT_TRUE(events->waitFor("open " + address, ++opened[address]));
        }
        return peer;
    }

    TcpServer server;
    PeerLimits limits;
    std::unique_ptr<ServerEvents> events;
    QHash<QString, int> opened;
};

TEST_F(Limits, TheCapOnAllPeersRefusesOverItWithOneLineAndFreesWhenOneLeaves)
{
    limits.setMaxPeers(2);
    start();
    RawPeer a = arrive("127.0.0.1", false);
    RawPeer b = arrive("127.0.0.2", false);
    RawPeer c = arrive("127.0.0.3", true);
    EXPECT_TRUE(events->waitFor("refused 127.0.0.3 최대 연결 수 2 초과"));
    a.close();
    ASSERT_TRUE(events->waitFor("close 127.0.0.1"));
    RawPeer d = arrive("127.0.0.3", false);
    // The peers in are served as ever.
    d.sendLine("x");
    EXPECT_EQ(d.receiveLine(10s), "127.0.0.3x");
}

TEST_F(Limits, TheCapPerAddressLeavesOtherAddressesAlone)
{
    limits.setMaxPerAddress(2);
    start();
    RawPeer a = arrive("127.0.0.1", false);
    RawPeer b = arrive("127.0.0.1", false);
    RawPeer c = arrive("127.0.0.1", true);
    EXPECT_TRUE(events->waitFor("refused 127.0.0.1 주소당 최대 연결 수 2 초과"));
    RawPeer d = arrive("127.0.0.2", false);
    b.close();
    ASSERT_TRUE(events->waitFor("close 127.0.0.1"));
    RawPeer e = arrive("127.0.0.1", false);
}

TEST_F(Limits, ABlockedAddressIsRefusedAndNoCapByDefault)
{
    limits.setBlocked([](const QString &peer) { return peer == QStringLiteral("127.0.0.9"); });
    start();
    RawPeer blocked = arrive("127.0.0.9", true);
    EXPECT_TRUE(events->waitFor("refused 127.0.0.9 차단된 주소"));
    // A load test from one address still works.
    std::vector<RawPeer> many;
    for (int i = 0; i < 50; ++i)
        many.push_back(RawPeer::connect(server.port()));
    EXPECT_TRUE(events->waitFor("open 127.0.0.1", 50));
}

// The server's download folder on a filesystem of its own size: a tmpfs in a mount namespace of this
// test process alone. Needs root; skipped otherwise.
class SmallDisk : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "needs root for a mount namespace";
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(folder.path()).constData(), "tmpfs", 0, diskSize), 0);
        mounted = true;
        // Made after the mount: threads started from here on see it.
        server = std::make_unique<TcpServer>();
        events = std::make_unique<ServerEvents>(*server);
        server->setDownPath(folder.path());
        server->start(0);
    }
    void TearDown() override
    {
        if (server)
            server->stop();
        ReceivedFile::setSpaceMargin(ReceivedFile::DefaultSpaceMargin);
        if (mounted)
            ::umount2(QFile::encodeName(folder.path()).constData(), MNT_DETACH);
    }

    QStringList files() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden); }
    // Uploads under way: each has its temporary file.
    qsizetype inProgress() const { return files().filter(QRegularExpression("\\.tmp$")).size(); }
    // An upload's command, name and size, without its body.
    RawPeer announce(const QByteArray &name, qint64 size) const
    {
        RawPeer peer = RawPeer::connect(server->port());
        peer.send(wire::CmdSendFile + "\r\n" + name + "\r\n" + QByteArray::number(size) + "\r\n");
        return peer;
    }
    qsizetype refusals() const
    {
        return events->logs().filter(QRegularExpression("^:파일 받기 거부 - 공간이 부족합니다")).size();
    }

    const char *diskSize = "size=8m";
    TempDir folder;
    bool mounted = false;
    std::unique_ptr<TcpServer> server;
    std::unique_ptr<ServerEvents> events;
};

TEST_F(SmallDisk, AnUploadLargerThanTheFreeSpaceLessTheMarginIsRefusedBeforeAByteIsWritten)
{
    // 8 MiB free is less than the margin alone: even a small upload is refused.
    RawPeer peer = RawPeer::connect(server->port());
    peer.sendLine(wire::CmdSendFile);
    peer.sendLine("big.bin");
    peer.sendLine("1000");
    EXPECT_TRUE(peer.waitClosed(10s));
    ASSERT_TRUE(events->waitFor("close 127.0.0.1"));
    const QStringList lines = events->logs();
    ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        return l.startsWith(":파일 받기 거부 - 공간이 부족합니다");
    })) << lines.join('\n').toStdString();
    EXPECT_TRUE(files().isEmpty()) << files().join(' ').toStdString();
    // An empty file still comes in.
    RawPeer empty = RawPeer::connect(server->port());
    empty.sendLine(wire::CmdSendFile);
    empty.sendLine("empty.bin");
    empty.sendLine("0");
    EXPECT_TRUE(events->waitFor("log " + logtext::received()));
    EXPECT_EQ(files(), QStringList{"empty.bin"});
}

TEST_F(SmallDisk, ADiskThatFillsDuringAnUploadKeepsWhatCameAndTheServerGoesOn)
{
    ReceivedFile::setSpaceMargin(0);
    const qint64 size = 6 * 1024 * 1024;
    RawPeer peer = RawPeer::connect(server->port());
    peer.sendLine(wire::CmdSendFile);
    peer.sendLine("fill.bin");
    peer.sendLine(QByteArray::number(size));
    // Past the check (its file is made): now something else takes most of the disk.
    const auto made = [&] {
        for (const QString &f : files())
            if (f.endsWith(".tmp"))
                return true;
        return false;
    };
    for (int i = 0; i < 1000 && !made(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(made());
    folder.write("other.bin", QByteArray(4 * 1024 * 1024, 'o'));
    // The server may close before it all went: the send ends then.
    std::thread body([&] { peer.send(QByteArray(size, 'b')); });
    EXPECT_TRUE(events->waitFor("log " + logtext::received()));
    EXPECT_TRUE(events->waitFor("close 127.0.0.1"));
    body.join();
    EXPECT_TRUE(files().contains("fill.bin.part")) << files().join(' ').toStdString();
    EXPECT_FALSE(files().contains("fill.bin"));
    EXPECT_TRUE(events->logs().contains(logtext::location(folder.file("fill.bin.part"))));

    RawPeer next = RawPeer::connect(server->port());
    next.sendLine("still here");
    EXPECT_EQ(next.receiveLine(10s), "127.0.0.1still here");
}

// Polls for something the server does on disk, where it tells nothing.
template <typename Condition> bool waitUntil(Condition done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

constexpr qint64 MiB = 1024 * 1024;

// 128 MiB less the margin of 64 MiB: room for one upload of 50 MiB, not for two.
class RoomForOne : public SmallDisk
{
protected:
    RoomForOne() { diskSize = "size=128m"; }
};

TEST_F(RoomForOne, UploadsAnnouncedTogetherAreLetInOnlyAsFarAsTheDiskHoldsThem)
{
    std::vector<RawPeer> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(announce("u" + QByteArray::number(i) + ".bin", 50 * MiB));
    // Whichever comes first is let in; the others are refused before a byte is written.
    ASSERT_TRUE(events->waitFor("close 127.0.0.1", 2)) << events->logs().join('\n').toStdString();
    EXPECT_EQ(refusals(), 2);
    EXPECT_TRUE(waitUntil([&] { return inProgress() == 1; })) << files().join(' ').toStdString();

    // The one let in breaks off: what it held is free again, and a new upload of that size comes in.
    peers.clear();
    ASSERT_TRUE(events->waitFor("close 127.0.0.1", 3));
    RawPeer next = announce("next.bin", 50 * MiB);
    next.send(QByteArray(50 * MiB, 'n'));
    EXPECT_TRUE(events->waitFor("log " + logtext::location(folder.file("next.bin"))))
        << events->logs().join('\n').toStdString();
    EXPECT_EQ(refusals(), 2);
}

TEST_F(RoomForOne, WhatAnUploadHasWrittenIsCountedOnceNotTwice)
{
    RawPeer first = announce("first.bin", 50 * MiB);
    ASSERT_TRUE(waitUntil([&] { return inProgress() == 1; }));
    first.send(QByteArray(40 * MiB, 'f'));
    ASSERT_TRUE(waitUntil([&] {
        struct statvfs disk = {};
        return ::statvfs(QFile::encodeName(folder.path()).constData(), &disk) == 0 &&
               qint64(disk.f_bavail) * qint64(disk.f_frsize) <= 88 * MiB;
    }));
    // 88 MiB free, 10 MiB of them promised to the first: 14 MiB beside the margin.
    RawPeer second = announce("second.bin", 12 * MiB);
    ASSERT_TRUE(waitUntil([&] { return inProgress() == 2 || refusals() > 0; }));
    EXPECT_EQ(refusals(), 0) << events->logs().join('\n').toStdString();
    EXPECT_EQ(inProgress(), 2);
}

} // namespace
