// Both families on one server, and clients that reach it by name, IPv4 or IPv6 address.

#include "client/ClientFixture.h"
#include "client/Dialer.h"
#include "client/TcpClient.h"
#include "protocol/PeerAddress.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "support/Dial.h"
#include "support/RawPeer.h"
#include "support/ServerEvents.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;

namespace {

// Whether this machine has ::1 (a container without IPv6 has not): the tests that need it skip
// without it.
bool hasIpv6Loopback()
{
    // Where the system has no IPv6 at all, the socket call itself fails, and there is no
    // descriptor to close.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    // The zeroed address asks for port 0, so the system picks a free one and a port already in use
    // can't make the bind fail.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    ::close(fd);
    return bound;
}

// A macro, because GTEST_SKIP returns from the function it stands in: from a helper function it
// would leave just the helper, and the test would go on.
#define REQUIRE_IPV6_LOOPBACK()                                                                              \
    if (!hasIpv6Loopback())                                                                                  \
    GTEST_SKIP() << "no ::1 on this machine"

// A peer of the server from ::1.
RawPeer connectV6(quint16 port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(port);
    remote.sin6_addr = in6addr_loopback;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        if (fd >= 0)
            ::close(fd);
        // A failed connect comes back as a peer that isn't valid, which ListensOnThatAddressAlone
        // counts on for the family nobody listens on.
        return RawPeer();
    }
    return RawPeer(fd);
}

class BothFamilies : public testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first, since the skip leaves SetUp here and the server is then not started.
        REQUIRE_IPV6_LOOPBACK();
        server.setDownPath(down.path());
        server.start(0);
    }
    // gtest calls this after a skipped SetUp too, so stop() must also take a server that was never
    // started.
    void TearDown() override { server.stop(); }

    // The order of the members counts: events is built from the server and so is destroyed before
    // it, and the folder outlasts them both.
    TempDir down;
    TcpServer server;
    ServerEvents events{server};
};

} // namespace

TEST(PeerAddressText, IsDottedForIpv4AndRfc5952ForIpv6)
{
    // Each address goes through parseAddress and back through addressText. 2001:db8:0:0:1:0:0:1
    // has two runs of two zeros, and the first is the one shortened to "::"; FD00 comes back in
    // lower case.
    const struct
    {
        const char *address;
        const char *text;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.168.0.12", "192.168.0.12"}, // an IPv4 peer on the dual-stack socket
        {"::1", "::1"},
        {"FD00:0:0:0:0:0:0:2", "fd00::2"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
    };
    for (const auto &c : cases) {
        const auto address = parseAddress(QString::fromLatin1(c.address));
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(addressText(*address), QString::fromLatin1(c.text)) << c.address;
    }
    // Text is taken whole or not at all: a prefix length, a leading blank or a bracket without its
    // partner makes it no address, and a host name isn't looked up here.
    for (const char *text : {"", "localhost", "1.2.3", "::1::2", "[::1", "fd00::/64", " ::1"})
        EXPECT_FALSE(parseAddress(QString::fromLatin1(text))) << text;
    // Brackets count for nothing when both are there.
    EXPECT_EQ(parseAddress(QStringLiteral("[::1]")), parseAddress(QStringLiteral("::1")));
}

// The server puts the sender's address straight before the line, with nothing between them, and
// sends it to both peers, the sender included.
TEST_F(BothFamilies, ChatCrossesFamiliesWithEachSendersAddress)
{
    RawPeer six = connectV6(server.port());
    ASSERT_TRUE(six.isValid());
    ASSERT_TRUE(events.waitFor("open ::1"));
    RawPeer four = RawPeer::connect(server.port());
    // Both opens are awaited before the first line is sent; otherwise a peer still being taken in
    // could miss it.
    ASSERT_TRUE(events.waitFor("open 127.0.0.1"));

    six.sendLine("six" + wire::ChatSeparator + "hello");
    EXPECT_EQ(four.receiveLine(), "::1six" + wire::ChatSeparator + "hello");
    // Reading its own line back also clears the way for six: the next line it reads is then the
    // one from four.
    EXPECT_EQ(six.receiveLine(), "::1six" + wire::ChatSeparator + "hello");
    four.sendLine("four" + wire::ChatSeparator + "hi");
    EXPECT_EQ(six.receiveLine(), "127.0.0.1four" + wire::ChatSeparator + "hi");
    EXPECT_EQ(four.receiveLine(), "127.0.0.1four" + wire::ChatSeparator + "hi");
    // The IPv4 peer is never named by its mapped form.
    EXPECT_EQ(server.peerAddresses().size(), 2);
    EXPECT_TRUE(server.peerAddresses().contains(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(server.peerAddresses().contains(QStringLiteral("::1")));
}

// One IPv6 peer goes through an upload, a request for that same file, a push chosen by address and
// a drop by address. The IPv4 peer stays on to show that the drop touches ::1 alone.
TEST_F(BothFamilies, AnIpv6PeerUploadsRequestsGetsPushesAndIsDropped)
{
    RawPeer six = connectV6(server.port());
    ASSERT_TRUE(events.waitFor("open ::1"));
    RawPeer four = RawPeer::connect(server.port());
    ASSERT_TRUE(events.waitFor("open 127.0.0.1"));

    // Command, name and size are lines ended by CR LF. The body has no end mark: the 5 tells where
    // it stops.
    six.send(wire::CmdSendFile + "\r\nup.bin\r\n5\r\nabcde");
    // The file is read back after this log line, which tells that the upload is complete; any
    // sooner it could be missing or short.
    ASSERT_TRUE(events.waitFor("log :파일 받기 완료!"));
    EXPECT_EQ(down.read("up.bin"), "abcde");
    EXPECT_TRUE(
        events.all().contains("log ::1" + QString::fromUtf8(wire::decode(wire::CmdSendFile).toUtf8())));

    six.send(wire::CmdRecvFile + "\r\nup.bin\r\n");
    // The length asked for is that of the whole reply: the command and its CR LF (2), "up.bin"
    // with CR LF (8), "5" with CR LF (3) and the 5 bytes of the body.
    EXPECT_EQ(six.receive(wire::CmdRecvFile.size() + 2 + 8 + 3 + 5),
              wire::CmdRecvFile + "\r\nup.bin\r\n5\r\nabcde");

    const QString path = down.write("push.bin", QByteArray(3000, 'p'));
    auto file = std::make_shared<QFile>(path);
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "push.bin", 3000, QStringLiteral("::1"));
    // Here 10 is "push.bin" with its CR LF and 6 is "3000" with its own, before the 3000 bytes of
    // the body.
    EXPECT_EQ(six.receive(wire::CmdRecvFile.size() + 2 + 10 + 6 + 3000),
              wire::CmdRecvFile + "\r\npush.bin\r\n3000\r\n" + QByteArray(3000, 'p'));
    EXPECT_TRUE(events.waitFor("push done "));

    // The result is the number of peers dropped, and six is the one peer from ::1.
    EXPECT_EQ(server.dropPeers(QStringLiteral("::1")), 1);
    EXPECT_TRUE(six.waitClosed());
    EXPECT_TRUE(events.waitFor("close ::1"));
    // four still gets its line back, with its address in front, so its connection has outlived the
    // drop.
    four.sendLine("alive");
    EXPECT_EQ(four.receiveLine(), "127.0.0.1alive");
}

TEST(BindAddress, ListensOnThatAddressAlone)
{
    REQUIRE_IPV6_LOOPBACK();
    for (const char *address : {"::1", "127.0.0.1"}) {
        TempDir down;
        TcpServer server;
        server.setDownPath(down.path());
        server.setBindAddress(QString::fromLatin1(address));
        server.start(0);
        // An IPv6 address in text has a colon and a dotted IPv4 one has none, so this tells which
        // of the two connects must succeed.
        const bool six = QByteArray(address).contains(':');
        EXPECT_EQ(connectV6(server.port()).isValid(), six) << address;
        EXPECT_EQ(RawPeer::connect(server.port()).isValid(), !six) << address;
        server.stop();
    }
    // Text that is no address passes setBindAddress() and is refused by start(), which leaves the
    // server inactive.
    TcpServer server;
    server.setBindAddress(QStringLiteral("no.such.address"));
    EXPECT_THROW(server.start(0), ProtocolError);
    EXPECT_FALSE(server.isActive());
}

TEST(DialerOrder, TakesTheFamiliesInTurnIpv6First)
{
    const auto at = [](const char *address) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(address), 1);
    };
    // Within a family the order found is kept, and once IPv4 runs out the rest of IPv6 follows:
    // two IPv4 and three IPv6 addresses give 6, 4, 6, 4, 6. An address found twice is tried once,
    // and an empty list stays empty.
    const struct
    {
        std::vector<asio::ip::tcp::endpoint> found;
        std::vector<asio::ip::tcp::endpoint> tried;
    } cases[] = {
        {{at("10.0.0.1"), at("10.0.0.2"), at("fd00::1"), at("fd00::2"), at("fd00::3")},
         {at("fd00::1"), at("10.0.0.1"), at("fd00::2"), at("10.0.0.2"), at("fd00::3")}},
        {{at("10.0.0.1"), at("10.0.0.1"), at("10.0.0.2")}, {at("10.0.0.1"), at("10.0.0.2")}},
        {{at("::1")}, {at("::1")}},
        {{}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Dialer::interleaved(c.found), c.tried);
}

// A listener whose queue of connections is full: the system drops further SYNs, so a connect to it
// never answers.
class Blackhole
{
public:
    // Needs ::1, so a test puts REQUIRE_IPV6_LOOPBACK() before it.
    Blackhole()
    {
        m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_loopback;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        ::listen(m_fd, 0);
        // The bind was to port 0, so the port the system chose is read back into local, which the
        // connects below then use as their target.
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length);
        m_port = ntohs(local.sin6_port);
        // Fill the queue: connect until one connect is left without an answer.
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, so that a connect without an answer returns at once and poll can set
            // the limit on the wait.
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Even the connect left unanswered goes into the list, so the destructor closes them
            // all.
            m_fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0)
                continue;
            pollfd p{fd, POLLOUT, 0};
            // An answered connect makes the socket writable. A poll that returns 0 has seen 500 ms
            // pass without that, so the queue is full and no more fillers are needed.
            if (::poll(&p, 1, 500) == 0)
                break;
        }
    }
    ~Blackhole()
    {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_fd);
    }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v6::loopback(), m_port}; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::vector<int> m_fillers;
};

// The first address neither accepts nor refuses, so the dialer must turn to the second without
// having got an error from the first.
TEST(Dialer, AnAddressThatNeverAnswersGivesWayToTheNext)
{
    REQUIRE_IPV6_LOOPBACK();
    Blackhole blackhole;
    RawListener listener;
    Cancellation cancelled;
    // Without the next attempt the connect would wait for the system's own limit of minutes: the
    // watchdog ends it, and the test fails, long before that.
    std::thread watchdog([&cancelled] {
        // At most 100 naps of 100 ms, so 10 seconds. The cancel after the connect ends the loop
        // within a nap, and the join needn't wait out the rest.
        for (int i = 0; i < 100 && !cancelled.isCancelled(); ++i)
            std::this_thread::sleep_for(100ms);
        cancelled.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Connection> connection;
    // An exception must not leave the test here: it would destroy the watchdog while it can still
    // be joined, which terminates the program.
    try {
        connection = Dialer(cancelled).connect(
            {blackhole.endpoint(),
             asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port())});
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Cancel and join come before the first ASSERT, which returns from the test and must not leave
    // the thread running.
    cancelled.cancel();
    watchdog.join();
    ASSERT_TRUE(connection);
    EXPECT_EQ(peerAddressOf(connection->nativeHandle()), QStringLiteral("127.0.0.1"));
    // The time is written to the test's report and not judged; the limit is the watchdog's.
    RecordProperty("connect_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // And the one that won is the connection: the listener has it.
    RawPeer accepted = listener.accept();
    ASSERT_TRUE(accepted.isValid());
    connection->WriteLine("over");
    EXPECT_EQ(accepted.receiveLine(), "over");
}

TEST(Dialer, EveryAddressRefusingGivesTheSystemsReasonAndACancelEndsAWait)
{
    REQUIRE_IPV6_LOOPBACK();
    Cancellation cancelled;
    // The listener is destroyed as the lambda returns, which leaves the number of a port where
    // both connects are to be refused.
    const quint16 closed = [] {
        RawListener listener;
        return listener.port();
    }();
    try {
        Dialer(cancelled).connect({asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), closed),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), closed)});
        ADD_FAILURE() << "connected to a closed port";
    } catch (const SocketError &e) {
        EXPECT_EQ(e.code(), ECONNREFUSED);
    }

    // With one silent address and no other to turn to, the wait lasts until the cancel 100 ms
    // later.
    Blackhole blackhole;
    std::thread canceller([&cancelled] {
        std::this_thread::sleep_for(100ms);
        cancelled.cancel();
    });
    EXPECT_THROW(Dialer(cancelled).connect({blackhole.endpoint()}), ProtocolError);
    canceller.join();
}

TEST(Dialer, ANameThatDoesNotResolveFailsWithTheName)
{
    Cancellation cancelled;
    // A name under the reserved .invalid never resolves. The lookup has its own limit; the watchdog
    // makes a lookup that outlasts it fail with another text.
    std::thread watchdog([&cancelled] {
        for (int i = 0; i < 50 && !cancelled.isCancelled(); ++i)
            std::this_thread::sleep_for(100ms);
        cancelled.cancel();
    });
    // Stays empty when nothing is thrown, so the check at the end fails then too.
    std::string text;
    try {
        Dialer(cancelled).resolve(QStringLiteral("no-such-host.invalid"), 2717);
    } catch (const ProtocolError &e) {
        text = e.what();
    }
    cancelled.cancel();
    watchdog.join();
    EXPECT_NE(text.find("no-such-host.invalid"), std::string::npos) << text;
}

// The client engine reaches the dual-stack server by name, by IPv6 address, by bracketed IPv6 address.
TEST_F(BothFamilies, TheClientReachesTheServerByNameAndByEitherAddress)
{
    // seenAs is the address the server must report. It is null for localhost, which may resolve to
    // either family.
    const struct
    {
        const char *host;
        const char *seenAs;
    } cases[] = {{"localhost", nullptr}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"}};
    clienttest::ensureApplication();
    for (const auto &c : cases) {
        TcpClient client;
        client.setDownPath(down.path());
        QString failure;
        bool connected = false;
        QObject::connect(&client, &TcpClient::connected, [&] { connected = true; });
        QObject::connect(&client, &TcpClient::connectFailed, [&](const QString &e) { failure = e; });
        ASSERT_TRUE(client.connectToHost(QString::fromLatin1(c.host), server.port()));
        // Either signal ends the wait, so a failed connect is reported with its text at once and
        // not after 10 seconds.
        EXPECT_TRUE(clienttest::waitUntil([&] { return connected || !failure.isEmpty(); }, 10s));
        EXPECT_TRUE(connected) << c.host << ": " << failure.toStdString();
        if (c.seenAs) {
            EXPECT_TRUE(events.waitFor(QStringLiteral("open ") + QLatin1String(c.seenAs))) << c.host;
        }
        client.disconnectFromHost();
    }
}
