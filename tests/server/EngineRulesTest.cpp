// The server's engine against peers that wait, stall and hold on: a stop never waits for what it
// starves, every wait a peer causes has a deadline, and what a peer holds us to is bounded.

#include "protocol/Extension.h"
#include "protocol/LogText.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "support/RawPeer.h"
#include "support/ServerEvents.h"
#include "support/TempDir.h"
#include "tls/TlsIdentity.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using tolvane::tls::TlsIdentity;
using namespace std::chrono_literals;

namespace {

// Waits for a condition, as long as only a hang would take.
template <typename Condition> bool waitUntilTrue(Condition done, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts the transfer threads a server starts (and starts them as the server would).
struct ThreadCount
{
    std::atomic<int> started{0};
    void attach(TcpServer &server)
    {
        server.setThreadStarter([this](std::function<void()> run) {
            ++started;
            return std::thread(std::move(run));
        });
    }
};

// The descriptors of this process open on path.
int descriptorsOn(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    while (dirent *entry = ::readdir(dir)) {
        char link[PATH_MAX] = {};
        const QByteArray at = QByteArray("/proc/self/fd/") + entry->d_name;
        if (::readlink(at.constData(), link, sizeof link - 1) > 0 && QString::fromLocal8Bit(link) == target)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// A TLS client of our own on a blocking socket, naming the protocol of two Tolvanes or not.
class TlsPeer
{
public:
    TlsPeer(quint16 port, bool extension)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return;
        timeval timeout{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        m_ssl = SSL_new(m_context);
        if (extension) {
            const QByteArray name = extension::AlpnName;
            QByteArray protocols = char(name.size()) + name;
            SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char *>(protocols.constData()),
                                unsigned(protocols.size()));
        }
        SSL_set_fd(m_ssl, m_fd);
        m_ok = SSL_connect(m_ssl) == 1;
    }
    ~TlsPeer()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_fd >= 0)
            ::close(m_fd);
        SSL_CTX_free(m_context);
    }
    bool ok() const { return m_ok; }
    void setReceiveBuffer(int bytes) { ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
    QByteArray receiveLine()
    {
        QByteArray line;
        char c = 0;
        while (SSL_read(m_ssl, &c, 1) == 1) {
            if (c == '\n')
                return line.endsWith('\r') ? line.chopped(1) : line;
            line += c;
        }
        return line;
    }
private:
    SSL_CTX *m_context = nullptr;
    SSL *m_ssl = nullptr;
    int m_fd = -1;
    bool m_ok = false;
};

class EngineRules : public testing::Test
{
protected:
    void SetUp() override
    {
        server.setDownPath(down.path());
        server.setWriteStallLimit(300ms);
        threads.attach(server);
    }
    void TearDown() override { server.stop(); }

    void startTls()
    {
        server.setTls(identity.serverContext());
        server.start(0);
    }

    TempDir keys, down;
    TlsIdentity identity = TlsIdentity::loadOrCreate(keys.path());
    TcpServer server;
    ServerEvents events{server};
    ThreadCount threads;
};

} // namespace

// The stop once polled the list with a sleep while holding the lock that every ending connection
// takes: the threads it waited for starved, and it could hang for good. A hang is what fails this.
TEST(EngineStop, EndsEveryTimeWithAnUploadUnderWayAndAnIdlePeer)
{
    for (int round = 0; round < 20; ++round) {
        TempDir down;
        TcpServer server;
        ServerEvents events{server};
        ThreadCount threads;
        threads.attach(server);
        server.setDownPath(down.path());
        server.start(0);
        RawPeer idle = RawPeer::connect(server.port());
        RawPeer uploader = RawPeer::connect(server.port());
        ASSERT_TRUE(events.waitFor("open 127.0.0.1", 2));
        uploader.send(wire::CmdSendFile + "\r\nbig\r\n100000000\r\n" + QByteArray(300000, 'u'));
        ASSERT_TRUE(waitUntilTrue([&] { return threads.started > 0; }));
        server.stop();
        EXPECT_TRUE(idle.waitClosed(10s));
        EXPECT_TRUE(uploader.waitClosed(10s));
        EXPECT_TRUE(server.peerAddresses().isEmpty());
    }
}

// A push in full flow to encrypted peers that read nothing: the stop ends it without waiting for any
// session's writer.
TEST_F(EngineRules, AStopEndsAPushToEncryptedPeersThatReadNothing)
{
    server.setWriteStallLimit(TcpServer::DefaultWriteStallLimit);
    startTls();
    std::vector<std::unique_ptr<TlsPeer>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<TlsPeer>(server.port(), false));
        peers.back()->setReceiveBuffer(4096);
        ASSERT_TRUE(peers.back()->ok());
    }
    ASSERT_TRUE(events.waitFor("open 127.0.0.1", 5));
    const QString path = down.write("push.bin", QByteArray(32 * 1024 * 1024, 'p'));
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "push.bin", file->size(), std::nullopt);
    ASSERT_TRUE(events.waitFor(logtext::pushTo("127.0.0.1").prepend("log "), 5));
    server.stop();
    EXPECT_TRUE(server.peerAddresses().isEmpty());
    EXPECT_TRUE(events.waitFor("push done ")); // told once, after the stop
}

// The lines after a transfer's command are waited for by the reading loop, with the stall limit: an
// idle request or upload head holds no thread, and ends by the limit.
class AnUnfinishedHead : public EngineRules, public testing::WithParamInterface<const char *>
{
};

TEST_P(AnUnfinishedHead, HoldsNoThreadAndEndsByTheStallLimit)
{
    server.start(0);
    std::vector<RawPeer> peers;
    for (int i = 0; i < 30; ++i) {
        peers.push_back(RawPeer::connect(server.port()));
        peers.back().send(GetParam());
    }
    for (RawPeer &peer : peers)
        EXPECT_TRUE(peer.waitClosed(20s));
    EXPECT_EQ(threads.started, 0);
    EXPECT_TRUE(events.waitFor("close 127.0.0.1", 30));
}

INSTANTIATE_TEST_SUITE_P(Commands, AnUnfinishedHead,
                         testing::Values(":\xc6\xc4\xc0\xcf \xb9\xde\xb1\xe2\r\n", // a request, no name
                                         ":\xc6\xc4\xc0\xcf \xba\xb8\xb3\xbb\xb1\xe2\r\nname\r\n")); // no size

TEST_F(EngineRules, ARequestWhoseNameComesLaterIsServed)
{
    server.start(0);
    down.write("later.txt", "abc");
    RawPeer peer = RawPeer::connect(server.port());
    peer.send(wire::CmdRecvFile + "\r\n");
    peer.send("later.txt\r\n");
    EXPECT_EQ(peer.receive(wire::CmdRecvFile.size() + 2 + 11 + 3 + 3),
              wire::CmdRecvFile + "\r\nlater.txt\r\n3\r\nabc");
}

// An upload that stops sending in its body ends by the stall limit, as a dropped peer would, and gives
// its thread back.
TEST_F(EngineRules, AnUploadThatStallsInItsBodyEnds)
{
    server.start(0);
    RawPeer peer = RawPeer::connect(server.port());
    peer.send(wire::CmdSendFile + "\r\nstalled.bin\r\n140000000\r\n" + QByteArray(1000, 's'));
    EXPECT_TRUE(peer.waitClosed(20s));
    EXPECT_TRUE(events.waitFor("close 127.0.0.1"));
    EXPECT_TRUE(QFile::exists(down.path() + "/stalled.bin.part"));
    // The server still takes a whole one.
    RawPeer next = RawPeer::connect(server.port());
    next.send(wire::CmdSendFile + "\r\nnext.bin\r\n3\r\nxyz");
    EXPECT_TRUE(waitUntilTrue([&] { return QFile::exists(down.path() + "/next.bin"); }));
}

// A push to a peer of the protocol of two Tolvanes waits for its fetch holding no descriptor of the
// file, and ends with a line when the idle peer does not fetch it within the limit.
TEST_F(EngineRules, APushNeverFetchedHoldsNoDescriptorAndEndsByTheLimit)
{
    startTls();
    TlsPeer peer(server.port(), true);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(events.waitFor("open 127.0.0.1"));
    const QString path = down.write("told.bin", QByteArray(100000, 't'));
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "told.bin", 100000, std::nullopt);
    EXPECT_EQ(peer.receiveLine(), extension::CmdPush);
    EXPECT_EQ(descriptorsOn(path), 0);
    EXPECT_TRUE(events.waitFor("log " + logtext::pushNotFetched("127.0.0.1")));
    EXPECT_TRUE(waitUntilTrue([&] {
        const QStringList all = events.all();
        return std::any_of(all.begin(), all.end(), [](const QString &e) { return e.startsWith("push done "); });
    }));
    EXPECT_FALSE(events.all().contains("push done "));  // an error was told, not success
}

// Handshakes under way from one address are capped; another address is not held up by them.
TEST_F(EngineRules, HandshakesUnderWayFromOneAddressAreCapped)
{
    server.setMaxHandshakesPerAddress(4);
    // The cap holds whatever the loops are made anew.
    server.setLoops(2);
    startTls();
    std::vector<RawPeer> silent;
    for (int i = 0; i < 4; ++i)
        silent.push_back(RawPeer::connect(server.port()));
    ASSERT_TRUE(events.waitFor("handshake 127.0.0.1", 4));
    RawPeer onePast = RawPeer::connect(server.port());
    EXPECT_TRUE(events.waitFor("refused 127.0.0.1 주소당 TLS 연결 중 4 초과"));
    EXPECT_TRUE(onePast.waitClosed(10s));
    RawPeer other = RawPeer::connect(server.port(), "127.0.0.2");
    EXPECT_TRUE(events.waitFor("handshake 127.0.0.2"));
    // A place given back is taken again.
    silent.pop_back();
    EXPECT_TRUE(events.waitFor("handshake done 127.0.0.1"));
    RawPeer again = RawPeer::connect(server.port());
    EXPECT_TRUE(events.waitFor("handshake 127.0.0.1", 5));
}

// Connections are dealt to several event loops; a relayed line reaches the peers of every loop, in
// the order each sender sent its lines, and the operator's push goes out from each peer's own loop.
class EveryLoop : public EngineRules, public testing::WithParamInterface<int>
{
};

TEST_P(EveryLoop, RelaysReachThePeersOfEveryLoopInTheirSendersOrder)
{
    server.setLoops(GetParam());
    EXPECT_EQ(server.loops(), GetParam());
    server.start(0);
    constexpr int Peers = 9, Lines = 200;
    std::vector<RawPeer> peers;
    for (int i = 0; i < Peers; ++i)
        peers.push_back(RawPeer::connect(server.port()));
    ASSERT_TRUE(events.waitFor("open 127.0.0.1", Peers));
    std::vector<std::thread> talkers;
    for (int p = 0; p < 3; ++p)
        talkers.emplace_back([&peers, p] {
            for (int i = 0; i < Lines; ++i)
                peers[p].sendLine("p" + QByteArray::number(p) + "-" + QByteArray::number(i));
        });
    for (auto &talker : talkers)
        talker.join();
    for (RawPeer &peer : peers) {
        int next[3] = {0, 0, 0};
        for (int n = 0; n < 3 * Lines; ++n) {
            const QByteArray line = peer.receiveLine();
            ASSERT_FALSE(peer.timedOut());
            ASSERT_TRUE(line.startsWith("127.0.0.1p")) << line.toStdString();
            const int from = line.at(10) - '0';
            ASSERT_EQ(line, "127.0.0.1p" + QByteArray::number(from) + "-" + QByteArray::number(next[from]));
            ++next[from];
        }
    }
    const QString path = down.write("all.bin", QByteArray(200000, 'a'));
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "all.bin", 200000, std::nullopt);
    for (RawPeer &peer : peers)
        EXPECT_EQ(peer.receive(wire::CmdRecvFile.size() + 2 + 9 + 8 + 200000),
                  wire::CmdRecvFile + "\r\nall.bin\r\n200000\r\n" + QByteArray(200000, 'a'));
    EXPECT_TRUE(events.waitFor("push done "));
}

INSTANTIATE_TEST_SUITE_P(Loops, EveryLoop, testing::Values(1, 4));
