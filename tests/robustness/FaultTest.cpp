// Broken connections, resets, a full disk and a flood: each ends in a closed connection and a clear
// log line, with no good file lost, and the server keeps serving everyone else.

#include "ServerWatch.h"
#include "client/ClientFixture.h"

#include "protocol/WireText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <thread>

using namespace tolvane;

namespace {

QByteArray uploadHeader(const QByteArray &name, qint64 size)
{
    return wire::CmdSendFile + "\r\n" + name + "\r\n" + QByteArray::number(size) + "\r\n";
}

// The server still relays for a peer that was not involved.
void expectStillServing(ServerWatch &watch)
{
    RawPeer other = watch.join("127.0.0.9");
    other.sendLine("still there?");
    EXPECT_EQ(other.receiveLine(), "127.0.0.9still there?");
}

} // namespace

TEST(Faults, AResetMidUploadKeepsThePartAndTheOldFile)
{
    ServerWatch watch;
    watch.down.write("report.pdf", "the good one");
    RawPeer peer = watch.join();
    peer.send(uploadHeader("report.pdf", 1 << 20) + QByteArray(300000, 'r'));
    ASSERT_TRUE(watch.waitFor("log :파일 크기 - 1,048,576바이트"));
    peer.reset();
    ASSERT_TRUE(watch.waitFor("close 127.0.0.1"));
    EXPECT_EQ(watch.down.read("report.pdf"), "the good one");
    // What the server had taken before the reset is kept; the reset may throw away what it had not.
    const QByteArray part = watch.down.read("report.pdf.part");
    EXPECT_LE(part.size(), 300000);
    EXPECT_EQ(part, QByteArray(part.size(), 'r'));
    EXPECT_TRUE(watch.events().contains("log :파일 위치 - " + watch.down.file("report.pdf.part")));
    expectStillServing(watch);
}

TEST(Faults, AResetDuringAPushCostsTheOthersNothing)
{
    ServerWatch watch;
    RawPeer leaving = watch.join("127.0.0.2");
    leaving.setReceiveBuffer(4096);
    RawPeer staying = watch.join("127.0.0.3");
    const QByteArray body(16 * 1024 * 1024, 'p');
    auto file = std::make_shared<QFile>(watch.down.write("big.bin", body));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    watch.server.pushFile(file, "big.bin", body.size(), std::nullopt);
    leaving.receive(1000);
    leaving.reset();
    const QByteArray header = wire::CmdRecvFile + "\r\nbig.bin\r\n16777216\r\n";
    EXPECT_EQ(staying.receive(header.size() + body.size(), 30s), header + body);
    ASSERT_TRUE(watch.waitFor("log :파일 보내기 완료!"));
    const QStringList events = watch.events();
    const auto done = std::find_if(events.begin(), events.end(), [](const QString &e) { return e.startsWith("push done "); });
    ASSERT_NE(done, events.end());
    EXPECT_NE(*done, "push done ") << "the failed target is reported";
    expectStillServing(watch);
}

TEST(Faults, AFullDiskMidUploadKeepsWhatFitAsPart)
{
    ServerWatch watch;
    watch.down.write("disk.img", "previous");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    RawPeer peer = watch.join();
    peer.send(uploadHeader("disk.img", 1 << 20) + QByteArray(1 << 20, 'd'));
    const bool closed = peer.waitClosed(10s);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(watch.waitFor("close 127.0.0.1"));
    EXPECT_EQ(watch.down.read("disk.img"), "previous");
    EXPECT_LE(QFileInfo(watch.down.file("disk.img.part")).size(), 256 * 1024);
    EXPECT_TRUE(watch.events().contains("log :파일 받기 완료!"));
    expectStillServing(watch);
}

TEST(Faults, StoppingDuringConcurrentUploadsLosesNoCompletedFile)
{
    ServerWatch watch;
    std::vector<RawPeer> peers;
    for (int i = 0; i < 20; ++i)
        peers.push_back(watch.join());
    // Half finish their upload, half are stopped in the middle of theirs.
    for (int i = 0; i < 20; ++i) {
        const QByteArray name = "file" + QByteArray::number(i);
        if (i % 2 == 0)
            peers[size_t(i)].send(uploadHeader(name, 100000) + QByteArray(100000, char('a' + i)));
        else
            peers[size_t(i)].send(uploadHeader(name, 10000000) + QByteArray(5000, 'x'));
    }
    ASSERT_TRUE(watch.waitFor("log :파일 받기 완료!", 10));
    ASSERT_TRUE(watch.waitFor("log :파일 크기 - 10,000,000바이트", 10));
    watch.server.stop();
    EXPECT_EQ(watch.count("close 127.0.0.1"), 20);
    for (int i = 0; i < 20; i += 2)
        EXPECT_EQ(watch.down.read("file" + QString::number(i)), QByteArray(100000, char('a' + i)));
    // An upload cut off by the stop never shows under its own name; what arrived of it, if anything
    // had yet, is kept as ".part".
    for (int i = 1; i < 20; i += 2)
        EXPECT_FALSE(watch.down.exists("file" + QString::number(i)));
}

TEST(Faults, AFloodWithoutLineEndsIsCutOffAtTheLineLimit)
{
    ServerWatch watch;
    RawPeer flood = watch.join();
    const long before = procStatus("VmRSS");
    const QByteArray chunk(1 << 20, 'f');
    qint64 sent = 0;
    for (int i = 0; i < 100; ++i) {
        const ssize_t n = ::send(flood.fd(), chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    EXPECT_LT(sent, 100 * qint64(chunk.size())) << "the server stopped reading the flood";
    ASSERT_TRUE(watch.waitFor("close 127.0.0.1"));
    EXPECT_LT(procStatus("VmRSS") - before, 20 * 1024) << "kB";
    expectStillServing(watch);
}

namespace {
class ClientFaults : public clienttest::ClientTest
{
};
} // namespace

TEST_F(ClientFaults, AResetMidDeliveryKeepsThePartAndDisconnects)
{
    down.write("movie.mkv", "old");
    connectClient();
    server.send(wire::CmdRecvFile + "\r\nmovie.mkv\r\n1000\r\n" + QByteArray(700, 'm'));
    ASSERT_TRUE(arrives("begin r 1000"));
    // Every byte sent has been stored before the reset comes.
    ASSERT_TRUE(clienttest::waitUntil([&] { return !recorder.workCounts.empty() && recorder.workCounts.back() >= 700; }));
    server.reset();
    ASSERT_TRUE(recorder.waitFor("status Disconnected"));
    EXPECT_EQ(down.read("movie.mkv"), "old");
    EXPECT_EQ(down.read("movie.mkv.part"), QByteArray(700, 'm'));
    EXPECT_TRUE(recorder.has("log :파일 위치 - " + down.file("movie.mkv.part").toStdString()));
    EXPECT_FALSE(client->isConnected());
}

TEST(Faults, ThreadsOfEndedConnectionsDoNotPileUp)
{
    ServerWatch watch;
    int served = 0;
    auto serveMany = [&](int count) {
        for (int i = 0; i < count; ++i) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            watch.server.serveSocket(pair[0], "10.0.0.1");
            ::close(pair[1]);
            ASSERT_TRUE(watch.waitFor("close 10.0.0.1", ++served));
        }
    };
    // The first round settles the allocator's per-thread arenas; after that, an ended thread that
    // nobody joined would still keep its whole stack (8 MiB) mapped.
    serveMany(200);
    const long before = procStatus("VmSize");
    serveMany(200);
    EXPECT_LT(procStatus("VmSize") - before, 400 * 1024) << "kB";
}
