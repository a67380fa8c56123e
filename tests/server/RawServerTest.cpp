// The server in raw mode: bytes only, none of the protocol, every byte told to the traffic and relayed
// to the other peers alone.

#include "protocol/Traffic.h"
#include "server/TcpServer.h"
#include "support/RawPeer.h"
#include "support/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// What the traffic sink was told, per stream and direction.
struct Traffic
{
    std::mutex mutex;
    std::condition_variable changed;
    std::map<quint64, traffic::Stream> opened;
    std::map<std::pair<quint64, traffic::Direction>, QByteArray> bytes;
    std::map<quint64, std::vector<traffic::Origin>> origins;
    std::vector<quint64> closed;

    traffic::Sink sink()
    {
        return traffic::Sink{
            [this](const traffic::Stream &stream) {
                std::lock_guard<std::mutex> lock(mutex);
                opened[stream.id] = stream;
                changed.notify_all();
            },
            [this](quint64 id, traffic::Direction direction, QByteArrayView piece, traffic::Origin origin) {
                std::lock_guard<std::mutex> lock(mutex);
                bytes[{id, direction}] += piece.toByteArray();
                if (direction == traffic::Direction::Out)
                    origins[id].push_back(origin);
                changed.notify_all();
            },
            [this](quint64 id) {
                std::lock_guard<std::mutex> lock(mutex);
                closed.push_back(id);
                changed.notify_all();
            }};
    }
    template <typename Condition> bool waitFor(Condition condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return condition(); });
    }
    // The one stream whose peer port is port.
    quint64 streamOf(quint16 port)
    {
        quint64 id = 0;
        waitFor([&] {
            for (const auto &[key, stream] : opened)
                if (stream.peerPort == port)
                    id = key;
            return id != 0;
        });
        return id;
    }
};

quint16 localPort(const RawPeer &peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(peer.fd(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

class RawServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setRaw(true);
        server.setTrafficSink(traffic.sink());
        server.start(0);
    }
    void TearDown() override { server.stop(); }
    RawPeer connected()
    {
        RawPeer peer = RawPeer::connect(server.port());
        traffic.streamOf(localPort(peer));
        return peer;
    }

    Traffic traffic;
    TcpServer server;
};

TEST_F(RawServer, EveryByteIsToldAndRelayedToTheOthersAloneWithNothingOfTheProtocol)
{
    RawPeer a = connected();
    RawPeer b = connected();
    RawPeer c = connected();
    const quint64 streamA = traffic.streamOf(localPort(a));
    // Every byte value, a "command" of the protocol, and far more than a line may hold without a break.
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    bytes += ":파일 받기\r\nname\r\n5\r\n";
    bytes += QByteArray(100000, 'x');
    a.send(bytes);
    EXPECT_EQ(b.receive(bytes.size()), bytes);
    EXPECT_EQ(c.receive(bytes.size()), bytes);
    EXPECT_TRUE(traffic.waitFor([&] { return traffic.bytes[{streamA, traffic::Direction::In}] == bytes; }));
    // Nothing goes back to the sender.
    EXPECT_TRUE(a.receive(1, 300ms).isEmpty());
    const traffic::Stream stream = traffic.opened[streamA];
    EXPECT_EQ(stream.peerIp, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(stream.localPort, server.port());
    EXPECT_FALSE(stream.encrypted);
    a.close();
    EXPECT_TRUE(traffic.waitFor([&] {
        return std::find(traffic.closed.begin(), traffic.closed.end(), streamA) != traffic.closed.end();
    }));
}

TEST_F(RawServer, UncheckedRelaysNothingAndTheOperatorsBytesGoAsTheyAre)
{
    server.setRelayToAll(false);
    RawPeer a = connected();
    RawPeer b = connected();
    a.send("hello");
    const quint64 streamA = traffic.streamOf(localPort(a));
    EXPECT_TRUE(traffic.waitFor([&] { return traffic.bytes[{streamA, traffic::Direction::In}] == "hello"; }));
    EXPECT_TRUE(b.receive(1, 300ms).isEmpty());
    EXPECT_TRUE(a.receive(1, 300ms).isEmpty());

    const QByteArray typed("\x00\x01 no line end", 15);
    server.sendBytes(typed, std::nullopt);
    EXPECT_EQ(a.receive(typed.size()), typed);
    EXPECT_EQ(b.receive(typed.size()), typed);
    EXPECT_TRUE(server.sendBytesTo(streamA, "answer", traffic::Origin::Rule));
    EXPECT_EQ(a.receive(6), QByteArray("answer"));
    EXPECT_TRUE(traffic.waitFor([&] {
        return traffic.bytes[{streamA, traffic::Direction::Out}] == typed + "answer";
    }));
    EXPECT_EQ(traffic.origins[streamA],
              (std::vector<traffic::Origin>{traffic::Origin::Typed, traffic::Origin::Rule}));
    EXPECT_FALSE(server.sendBytesTo(0, "nobody", traffic::Origin::Rule));
}

TEST_F(RawServer, AFileGoesAsItsBytesAloneAndIsCounted)
{
    RawPeer a = connected();
    const quint64 streamA = traffic.streamOf(localPort(a));
    TempDir dir;
    QByteArray content;
    for (int i = 0; i < 300000; ++i)
        content += char(i * 7);
    const QString path = dir.path() + QStringLiteral("/body.bin");
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    auto file = std::make_shared<QFile>(path);
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, QStringLiteral("body.bin"), content.size(), std::nullopt);
    EXPECT_EQ(a.receive(content.size()), content);
    EXPECT_TRUE(a.receive(1, 300ms).isEmpty());
    // The capture sees what went, byte for byte.
    EXPECT_TRUE(traffic.waitFor([&] {
        return traffic.bytes[{streamA, traffic::Direction::Out}] == content;
    }));

    a.send("12345");
    EXPECT_TRUE(traffic.waitFor([&] {
        return traffic.bytes[{streamA, traffic::Direction::In}].size() == 5;
    }));
    const auto all = server.peerTraffic();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].stream, streamA);
    EXPECT_EQ(all[0].counts.bytesIn, 5);
    EXPECT_EQ(all[0].counts.messagesIn, 1);
    EXPECT_EQ(all[0].counts.bytesOut, content.size());
    EXPECT_EQ(all[0].counts.messagesOut, 1);
}

TEST(ProtocolCounters, LinesAreMessagesAndBytesAreCountedBothWays)
{
    TcpServer server;
    server.start(0);
    RawPeer a = RawPeer::connect(server.port());
    a.send("one\r\ntwo\r\n");
    // Relayed back to the sender with its address in front.
    const QByteArray back = a.receiveLine() + a.receiveLine();
    ASSERT_FALSE(back.isEmpty());
    std::vector<TcpServer::PeerTraffic> all;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        all = server.peerTraffic();
    } while ((all.empty() || all[0].counts.bytesOut < back.size() + 4) &&
             std::chrono::steady_clock::now() < deadline && (std::this_thread::sleep_for(5ms), true));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].counts.bytesIn, 10);
    EXPECT_EQ(all[0].counts.messagesIn, 2);
    EXPECT_EQ(all[0].counts.messagesOut, 2);
    EXPECT_EQ(all[0].counts.bytesOut, back.size() + 4);
    server.stop();
}

} // namespace
