#include "protocol/LogText.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "support/RawPeer.h"
#include "support/ServerEvents.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;

namespace {

class Server : public testing::Test
{
protected:
    void SetUp() override
    {
        server.setDownPath(down.path());
        server.start(0);
    }
    // The recorder goes before the server: stop first, so no late event reaches it.
    void TearDown() override { server.stop(); }
    RawPeer join(const std::string &from = {})
    {
        RawPeer peer = RawPeer::connect(server.port(), from);
        EXPECT_TRUE(events.waitFor("open " + QString::fromStdString(from.empty() ? "127.0.0.1" : from), ++m_opened[from]));
        return peer;
    }
    // The bytes of an upload message.
    static QByteArray upload(const QByteArray &name, const QByteArray &body)
    {
        return wire::CmdSendFile + "\r\n" + name + "\r\n" + QByteArray::number(body.size()) + "\r\n" + body;
    }

    TempDir down;
    TcpServer server;
    ServerEvents events{server};
    std::map<std::string, int> m_opened;
};

#define Separator wire::ChatSeparator

} // namespace

TEST_F(Server, RelaysChatToEveryPeerWithTheSendersAddress)
{
    RawPeer a = join(), b = join();
    a.sendLine("kim" + Separator + "hello");
    const QByteArray expected = "127.0.0.1kim" + Separator + "hello";
    EXPECT_EQ(a.receiveLine(), expected);
    EXPECT_EQ(b.receiveLine(), expected);
    EXPECT_EQ(events.logs(), QStringList{QStringLiteral("127.0.0.1kim ＞ hello")});
}

// Relayed lines travel apart from the other messages a peer gets (a delivery, the operator's chat);
// whatever comes together on one peer, each message arrives whole and the relayed lines in order.
TEST_F(Server, RelayedLinesAndOtherMessagesToAPeerStayWholeAndInOrder)
{
    RawPeer a = join(), b = join();
    const QByteArray body = [] {
        QByteArray bytes(300000, '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + i / 251);
        return bytes;
    }();
    down.write("req.bin", body);
    constexpr int Lines = 2000;
    const QByteArray pad(100, 'p');
    std::thread talker([&] {
        for (int i = 0; i < Lines; ++i) {
            if (i == Lines / 4)
                a.send(wire::CmdRecvFile + "\r\nreq.bin\r\n");
            b.sendLine("n" + QByteArray::number(i) + pad);
        }
    });
    int next = 0;
    bool delivered = false;
    // The delivery may come anywhere among the lines, even after the last of them.
    while (next < Lines || !delivered) {
        const QByteArray line = a.receiveLine();
        ASSERT_FALSE(a.timedOut()) << "after line " << next;
        if (line == wire::CmdRecvFile) {
            EXPECT_FALSE(delivered);
            EXPECT_EQ(a.receiveLine(), "req.bin");
            EXPECT_EQ(a.receiveLine(), QByteArray::number(body.size()));
            EXPECT_EQ(a.receive(body.size()), body);
            delivered = true;
            continue;
        }
        ASSERT_EQ(line, "127.0.0.1n" + QByteArray::number(next) + pad);
        ++next;
    }
    talker.join();
    EXPECT_TRUE(delivered);
    for (int i = 0; i < Lines; ++i)
        ASSERT_EQ(b.receiveLine(), "127.0.0.1n" + QByteArray::number(i) + pad);
    // Every relayed line went out before the operator spoke: his line comes after them.
    server.sendChat(QStringLiteral("127.0.0.1서버 ＞ last"), std::nullopt);
    EXPECT_EQ(a.receiveLine(), wire::encode(QStringLiteral("127.0.0.1서버 ＞ last")));
    EXPECT_EQ(b.receiveLine(), wire::encode(QStringLiteral("127.0.0.1서버 ＞ last")));
}

TEST_F(Server, EchoesChatOnlyToItsSenderWhenNotRelayingToAll)
{
    server.setRelayToAll(false);
    RawPeer a = join(), b = join();
    a.sendLine("x");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1x");
    b.sendLine("y");
    EXPECT_EQ(b.receiveLine(), "127.0.0.1y");  // b got its own echo and nothing of a's
}

TEST_F(Server, ACommandWithAnExtraBlankIsChat)
{
    RawPeer a = join();
    a.sendLine(wire::CmdSendFile + " ");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1" + wire::CmdSendFile + " ");
    a.sendLine("still here");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1still here");
}

struct UploadName
{
    QByteArray sent;
    QString stored;  // empty: refused
};

class UploadNames : public Server, public testing::WithParamInterface<UploadName>
{
};

TEST_P(UploadNames, StayInsideTheDownloadFolder)
{
    const UploadName &c = GetParam();
    RawPeer a = join();
    a.send(upload(c.sent, "payload"));
    if (c.stored.isEmpty()) {
        EXPECT_TRUE(a.waitClosed());
        EXPECT_TRUE(events.logs().contains(QStringLiteral(":파일 받기 거부 - 허용되지 않는 파일 이름입니다.")));
        EXPECT_TRUE(down.entries().isEmpty()) << down.entries().join(",").toStdString();
    } else {
        ASSERT_TRUE(events.waitFor("log :파일 받기 완료!"));
        EXPECT_EQ(down.entries(), QStringList{c.stored});
        EXPECT_EQ(down.read(c.stored), "payload");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, UploadNames,
    testing::Values(UploadName{"../x", "x"}, UploadName{"..\\x", "x"}, UploadName{"C:x", "x"},
                    UploadName{"/etc/passwd", "passwd"}, UploadName{"a/b", "b"},
                    UploadName{QByteArray("\xB0\xA1\xFF.txt"), QStringLiteral("가\uFFFD.txt")},
                    UploadName{"", ""}, UploadName{".", ""}, UploadName{"..", ""}, UploadName{"dir/", ""},
                    UploadName{QByteArray(300, 'n'), ""}, UploadName{QByteArray("a\x01z"), ""}));

TEST_F(Server, StoresAnUploadAndLogsEachStep)
{
    down.write("same.bin", "old contents");
    RawPeer a = join();
    a.send(upload("C:\\docs\\same.bin", QByteArray(70000, 'q')) + upload("empty", ""));
    ASSERT_TRUE(events.waitFor("log :파일 받기 완료!", 2));
    EXPECT_EQ(down.read("same.bin"), QByteArray(70000, 'q'));
    EXPECT_TRUE(down.exists("empty"));
    EXPECT_EQ(down.read("empty"), "");
    EXPECT_EQ(events.logs().mid(0, 5),
              (QStringList{QStringLiteral("127.0.0.1:파일 보내기"), QStringLiteral(":파일명 - C:\\docs\\same.bin"),
                           QStringLiteral(":파일 크기 - 70,000바이트"), QStringLiteral(":파일 위치 - ") + down.file("same.bin"),
                           QStringLiteral(":파일 받기 완료!")}));
    EXPECT_TRUE(events.logs().contains(QStringLiteral(":파일 크기 - 0바이트")));
    a.sendLine("after");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1after");
}

TEST_F(Server, AnUploadCutShortKeepsThePartAndTheOldFile)
{
    down.write("doc.txt", "good old file");
    RawPeer a = join();
    a.send(wire::CmdSendFile + "\r\ndoc.txt\r\n1000\r\nonly this");
    a.close();
    ASSERT_TRUE(events.waitFor("close 127.0.0.1"));
    EXPECT_EQ(down.read("doc.txt"), "good old file");
    EXPECT_EQ(down.read("doc.txt.part"), "only this");
    EXPECT_TRUE(events.logs().contains(QStringLiteral(":파일 위치 - ") + down.file("doc.txt.part")));
    EXPECT_TRUE(events.logs().contains(QStringLiteral(":파일 받기 완료!")));
}

TEST_F(Server, ASizeLineThatIsNotANumberEndsTheConnection)
{
    RawPeer a = join(), b = join();
    // A chat line read together with the failing upload is passed on once.
    a.send("before\r\n" + wire::CmdSendFile + "\r\nx.bin\r\n12abc\r\nbody");
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(down.entries().isEmpty());
    b.sendLine("after");
    EXPECT_EQ(b.receiveLine(), "127.0.0.1before");
    EXPECT_EQ(b.receiveLine(), "127.0.0.1after");
}

struct Request
{
    const char *name;
    QByteArray path;  // "$DOWN" stands for the download folder
    bool served;
    bool refusedLine;
};

void PrintTo(const Request &c, std::ostream *os)
{
    *os << c.name;
}

void PrintTo(const UploadName &c, std::ostream *os)
{
    *os << c.sent.toHex().constData();
}

class Requests : public Server, public testing::WithParamInterface<Request>
{
};

TEST_P(Requests, AreServedOnlyFromInsideTheDownloadFolder)
{
    const Request &c = GetParam();
    TempDir outside;
    outside.write("secret", "top secret");
    down.write("inside.txt", "shared bytes");
    QDir(down.path()).mkdir("sub");
    down.write("sub/deep.txt", "deep bytes");
    QFile::link(outside.file("secret"), down.file("out-link"));
    ASSERT_EQ(::symlink("inside.txt", QFile::encodeName(down.file("in-link")).constData()), 0);
    QByteArray path = c.path;
    path.replace("$DOWN", down.path().toUtf8());
    path.replace("$OUT", outside.path().toUtf8());

    RawPeer a = join();
    a.send(wire::CmdRecvFile + "\r\n" + path + "\r\n");
    if (c.served) {
        EXPECT_EQ(a.receiveLine(), wire::CmdRecvFile);
        const QByteArray name = a.receiveLine();
        const qint64 size = a.receiveLine().toLongLong();
        const QByteArray body = a.receive(size);
        EXPECT_EQ(body, down.read(QString::fromUtf8(path).startsWith('/') ? QString::fromUtf8(path).mid(down.path().size()) : QString::fromUtf8(path)))
            << name.constData();
        EXPECT_TRUE(events.waitFor("log :파일 보내기 완료!"));
    } else {
        EXPECT_EQ(a.receiveAll(), "");
        EXPECT_TRUE(a.waitClosed());
        const QStringList logs = events.logs();
        const bool refused = std::any_of(logs.begin(), logs.end(),
                                         [](const QString &l) { return l.startsWith(QStringLiteral(":파일 요청 거부 - ")); });
        EXPECT_EQ(refused, c.refusedLine);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Requests,
    testing::Values(Request{"Relative", "inside.txt", true, false}, Request{"Subfolder", "sub/deep.txt", true, false},
                    Request{"AbsoluteInside", "$DOWNinside.txt", true, false},
                    Request{"LinkInside", "in-link", true, false},
                    Request{"Missing", "nothing-here", false, false},
                    Request{"AbsoluteOutside", "$OUTsecret", false, true},
                    Request{"ParentReference", "../secret", false, true},
                    Request{"LinkOutside", "out-link", false, true}, Request{"Folder", "sub", false, true},
                    Request{"EtcPasswd", "/etc/passwd", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The descriptors this process holds open, the server's among them.
qsizetype openDescriptors()
{
    return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

TEST_F(Server, RequestsWaitingForAPeerThatNeverReadsHoldNoDescriptors)
{
    server.setWriteStallLimit(10min); // it is the descriptors we watch, not the stall limit
    const QByteArray body(128 * 1024, 'r');
    down.write("req.bin", body);
    RawPeer stuck = join();
    stuck.setReceiveBuffer(256 * 1024);
    const qsizetype before = openDescriptors();
    constexpr int Requests = 300;
    QByteArray asks;
    for (int i = 0; i < Requests; ++i)
        asks += wire::CmdRecvFile + "\r\nreq.bin\r\n";
    stuck.send(asks);
    // Every request has been read and its file checked once its size is logged. They ask for far more
    // than the socket buffers hold: nearly all of them wait.
    ASSERT_TRUE(events.waitFor("log " + logtext::fileSize(body.size()), Requests));
    EXPECT_LT(openDescriptors() - before, 20);
    // Each still goes whole, in turn, once the peer reads.
    const QByteArray one =
        wire::CmdRecvFile + "\r\nreq.bin\r\n" + QByteArray::number(body.size()) + "\r\n" + body;
    for (int i = 0; i < Requests; ++i)
        ASSERT_EQ(stuck.receive(one.size(), 30s), one) << "delivery " << i;
}

// A request waiting its turn holds no descriptor, so what it names is opened again at its turn; when
// that is no longer the file that was checked, nothing of it goes and the peer is dropped, as when a
// request is refused on arrival.
struct Vanished
{
    const char *name;
    std::function<void(TempDir &down, TempDir &outside)> change;
    bool refusedLine;
};

void PrintTo(const Vanished &c, std::ostream *os)
{
    *os << c.name;
}

class VanishedRequests : public Server, public testing::WithParamInterface<Vanished>
{
};

TEST_P(VanishedRequests, SendNothingOfThemAtTheirTurnAndDropThePeer)
{
    server.setWriteStallLimit(10min);
    // Far more than the socket buffers hold: the second request waits until the peer reads.
    QByteArray first(32 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < first.size(); ++i)
        first[i] = char(i * 31 + i / 65521);
    down.write("first.bin", first);
    down.write("later.txt", "later bytes");
    TempDir outside;
    outside.write("secret", "top secret");
    RawPeer a = join();
    a.setReceiveBuffer(256 * 1024);
    a.send(wire::CmdRecvFile + "\r\nfirst.bin\r\n" + wire::CmdRecvFile + "\r\nlater.txt\r\n");
    ASSERT_TRUE(events.waitFor("log " + logtext::fileName("later.txt")));
    GetParam().change(down, outside);

    const QByteArray head =
        wire::CmdRecvFile + "\r\nfirst.bin\r\n" + QByteArray::number(first.size()) + "\r\n";
    const QByteArray got = a.receiveAll(60s);
    ASSERT_EQ(got.size(), head.size() + first.size());
    EXPECT_EQ(got.left(head.size()), head);
    EXPECT_TRUE(got.mid(head.size()) == first);
    EXPECT_TRUE(events.waitFor("close 127.0.0.1"));
    EXPECT_EQ(events.logs().contains(logtext::requestRefused("later.txt")), GetParam().refusedLine);
    // Both transfers have ended, the second one cut short.
    EXPECT_TRUE(events.waitFor("log " + logtext::sent(), 2));
}

INSTANTIATE_TEST_SUITE_P(
    AtTheirTurn, VanishedRequests,
    testing::Values(Vanished{"Removed",
                             [](TempDir &down, TempDir &) { QFile::remove(down.file("later.txt")); }, false},
                    Vanished{"ReplacedByAnotherFile",
                             [](TempDir &down, TempDir &) {
                                 down.write("new.txt", "other bytes");
                                 ::rename(QFile::encodeName(down.file("new.txt")).constData(),
                                          QFile::encodeName(down.file("later.txt")).constData());
                             },
                             false},
                    Vanished{"ReplacedByALinkOut",
                             [](TempDir &down, TempDir &outside) {
                                 QFile::remove(down.file("later.txt"));
                                 QFile::link(outside.file("secret"), down.file("later.txt"));
                             },
                             true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Server, DroppingAnAddressDropsEveryConnectionFromIt)
{
    RawPeer a = join("127.0.0.2"), b = join("127.0.0.2"), c = join();
    EXPECT_EQ(server.dropPeers("127.0.0.2"), 2);
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    EXPECT_TRUE(events.waitFor("close 127.0.0.2", 2));
    c.sendLine("alive");
    EXPECT_EQ(c.receiveLine(), "127.0.0.1alive");
}

TEST_F(Server, APeerThatNeverReadsIsDroppedWhileOthersKeepChatting)
{
    server.setWriteStallLimit(300ms);
    RawPeer stuck = join("127.0.0.3");
    stuck.setReceiveBuffer(4096);
    RawPeer talker = join(), listener = join();
    const QByteArray big(16000, 'b');
    int received = 0;
    for (int i = 0; i < 400; ++i) {
        talker.sendLine(big);
        if (talker.receiveLine() == "127.0.0.1" + big && listener.receiveLine() == "127.0.0.1" + big)
            ++received;
    }
    EXPECT_EQ(received, 400);
    EXPECT_TRUE(events.waitFor("close 127.0.0.3"));
}

TEST_F(Server, StopEndsEveryConnectionWhateverItIsDoing)
{
    std::vector<RawPeer> peers;
    for (int i = 0; i < 100; ++i)
        peers.push_back(join());
    peers[0].send(wire::CmdSendFile + "\r\nbig\r\n1000000\r\nsome");  // mid-upload
    peers[1].setReceiveBuffer(4096);
    for (int i = 0; i < 20; ++i)
        peers[2].sendLine(QByteArray(16000, 'z'));  // fills peers that never read
    server.stop();
    EXPECT_FALSE(server.isActive());
    EXPECT_TRUE(events.waitFor("close 127.0.0.1", 100));
    // A peer with a tiny receive window takes a while to read what the system had buffered for it
    // before the close reaches it.
    for (RawPeer &peer : peers)
        EXPECT_TRUE(peer.waitClosed(60s));
    EXPECT_TRUE(server.peerAddresses().isEmpty());
}

TEST_F(Server, RestartsOnAnotherPort)
{
    const quint16 first = server.port();
    server.stop();
    EXPECT_FALSE(RawPeer::connect(first).isValid());
    server.start(0);
    EXPECT_TRUE(join().isValid());
}

TEST_F(Server, AUsedPortFailsToStart)
{
    TcpServer other;
    EXPECT_THROW(other.start(server.port()), std::exception);
    EXPECT_FALSE(other.isActive());
}

TEST_F(Server, TheOperatorsChatAndPushReachTheirTargets)
{
    RawPeer a = join(), b = join("127.0.0.2");
    server.sendChat(QStringLiteral("127.0.0.1서버 ＞ hi"), std::nullopt);
    const QByteArray line = wire::encode(QStringLiteral("127.0.0.1서버 ＞ hi"));
    EXPECT_EQ(a.receiveLine(), line);
    EXPECT_EQ(b.receiveLine(), line);
    EXPECT_TRUE(events.waitFor("chat done "));

    const QString path = down.write("push.bin", QByteArray(50000, 'p'));
    // A name of its own: the server may let the file go on its own thread, inside Qt, where the race
    // detector can't see that this test is done with a shared name.
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "push.bin", 50000, QString("127.0.0.2"));
    EXPECT_EQ(b.receive(wire::CmdRecvFile.size() + 2 + 10 + 7 + 50000),
              wire::CmdRecvFile + "\r\npush.bin\r\n50000\r\n" + QByteArray(50000, 'p'));
    EXPECT_TRUE(events.waitFor("push done "));
    // a was no target: the first thing it gets is its own next line.
    a.sendLine("next");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1next");
    EXPECT_TRUE(events.logs().contains(QStringLiteral(":파일 보내기 - 127.0.0.2")));
    EXPECT_FALSE(file->isOpen());
}

TEST_F(Server, APushGoesOnPastAFailingTargetAndReportsTheError)
{
    server.setWriteStallLimit(300ms);
    RawPeer stuck = join("127.0.0.3");
    stuck.setReceiveBuffer(4096);
    RawPeer fine = join("127.0.0.4");
    const QByteArray body(8 * 1024 * 1024, 'f');
    const QString path = down.write("large.bin", body);
    // A name of its own: the server may let the file go on its own thread, inside Qt, where the race
    // detector can't see that this test is done with a shared name.
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "large.bin", body.size(), std::nullopt);
    const QByteArray header = wire::CmdRecvFile + "\r\nlarge.bin\r\n8388608\r\n";
    EXPECT_EQ(fine.receive(header.size() + body.size(), 20s), header + body);
    EXPECT_TRUE(events.waitFor("log :파일 보내기 완료!"));
    EXPECT_TRUE(events.waitFor("close 127.0.0.3"));
    const QStringList logs = events.logs();
    EXPECT_TRUE(logs.indexOf(":파일 보내기 - 127.0.0.3") < logs.indexOf(":파일 보내기 - 127.0.0.4"));
    // The failing target's error is what the operator is told.
    const QStringList all = events.all();
    const auto done = std::find_if(all.begin(), all.end(), [](const QString &e) { return e.startsWith("push done "); });
    ASSERT_NE(done, all.end());
    EXPECT_NE(*done, "push done ");
}

// Each target of a push reads the file at its own pace: a stalled one delays nobody.
TEST_F(Server, APushToAStalledTargetDelaysNobody)
{
    server.setWriteStallLimit(60s);
    RawPeer stuck = join("127.0.0.3");
    stuck.setReceiveBuffer(4096);
    RawPeer fast = join("127.0.0.4");
    const QByteArray body(8 * 1024 * 1024, 's');
    auto file = std::make_shared<QFile>(down.write("large.bin", body));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "large.bin", body.size(), std::nullopt);
    const QByteArray header = wire::CmdRecvFile + "\r\nlarge.bin\r\n8388608\r\n";
    EXPECT_EQ(fast.receive(header.size() + body.size(), 20s), header + body);
    // The stalled target is still there, its push still under way.
    EXPECT_FALSE(events.all().contains("close 127.0.0.3"));
    EXPECT_FALSE(events.all().contains("push done "));
    fast.sendLine("still here");
    EXPECT_EQ(fast.receiveLine(), "127.0.0.4still here");
}

// A peer that reads far slower than it is sent to is dropped when its queue passes the limit; the
// sender and the other readers go on at their own pace.
TEST_F(Server, AReaderThatFallsBehindIsDroppedAtItsQueueLimit)
{
    server.setQueueLimit(1024 * 1024);
    server.setWriteStallLimit(60s);
    RawPeer slow = join("127.0.0.3");
    slow.setReceiveBuffer(4096);
    RawPeer talker = join(), reader = join("127.0.0.4");
    const QByteArray line(1000, 'q');
    // Far more than the queue limit and what the system buffers for the socket besides. The talker
    // keeps at most 256 lines ahead of those who read, so they never come near the limit themselves.
    constexpr int Lines = 12000;
    constexpr int Ahead = 256;
    std::atomic<int> readerHas{0}, talkerHas{0};
    std::atomic<bool> failed{false};
    std::thread flood([&] {
        for (int i = 0; i < Lines && !failed; ++i) {
            while (!failed && i - std::min(readerHas.load(), talkerHas.load()) > Ahead)
                std::this_thread::sleep_for(100us);
            talker.sendLine(line);
        }
    });
    std::thread echo([&] {
        for (int i = 0; i < Lines && !failed; ++i, ++talkerHas)
            if (talker.receiveLine(20s) != "127.0.0.1" + line)
                failed = true;
    });
    for (int i = 0; i < Lines && !failed; ++i, ++readerHas) {
        if (reader.receiveLine(20s) != "127.0.0.1" + line) {
            ADD_FAILURE() << "line " << i;
            failed = true;
        }
    }
    flood.join();
    echo.join();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(events.waitFor("close 127.0.0.3"));
    reader.sendLine("after");
    EXPECT_EQ(reader.receiveLine(), "127.0.0.4after");
}

TEST_F(Server, TheOperatorsChatGoesOnPastAFailingTargetAndReportsTheError)
{
    server.setWriteStallLimit(60s);
    RawPeer full = join("127.0.0.3");
    full.setReceiveBuffer(4096);
    RawPeer fine = join("127.0.0.4");
    // Relayed lines the first target never reads: the operator's line waits behind them there.
    server.setRelayToAll(true);
    RawPeer talker = join("127.0.0.5");
    const QByteArray big(8000, 'z');
    for (int i = 0; i < 1000; ++i) {
        talker.sendLine(big);
        ASSERT_EQ(fine.receiveLine(), "127.0.0.5" + big);
        ASSERT_EQ(talker.receiveLine(), "127.0.0.5" + big);
    }
    server.sendChat(QStringLiteral("127.0.0.1서버 ＞ hi"), std::nullopt);
    EXPECT_EQ(fine.receiveLine(), wire::encode(QStringLiteral("127.0.0.1서버 ＞ hi")));
    EXPECT_EQ(talker.receiveLine(), wire::encode(QStringLiteral("127.0.0.1서버 ＞ hi")));
    // The first target fails before its turn comes: the chat ends with its error.
    full.reset();
    ASSERT_TRUE(events.waitFor("close 127.0.0.3"));
    const auto finished = [&] {
        for (const QString &e : events.all())
            if (e.startsWith("chat done "))
                return e;
        return QString();
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (finished().isEmpty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished().startsWith("chat done ")) << finished().toStdString();
    EXPECT_NE(finished(), "chat done ");
}

struct LongLine
{
    const char *name;
    bool relayToAll;
};

class LongLines : public Server, public testing::WithParamInterface<LongLine>
{
};

// A line that fits the wire from the peer but no longer with the address in front goes to nobody;
// every connection stays open.
TEST_P(LongLines, TooLongToPassOnGoToNobody)
{
    server.setRelayToAll(GetParam().relayToAll);
    RawPeer a = join(), b = join();
    const QByteArray longest(wire::MaxLineBytes, 'L');
    a.sendLine(longest);
    a.sendLine("short");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1short");
    if (GetParam().relayToAll)
        EXPECT_EQ(b.receiveLine(), "127.0.0.1short");
    const QStringList logs = events.logs();
    ASSERT_GE(logs.size(), 3);
    EXPECT_EQ(logs[0], "127.0.0.1" + QString(longest));
    EXPECT_TRUE(logs[1].startsWith(":전달 안 함")) << logs[1].toStdString();
    // A line that fits with the address in front still goes.
    const QByteArray fits(wire::MaxLineBytes - 9, 'F');
    a.sendLine(fits);
    EXPECT_EQ(a.receiveLine(), "127.0.0.1" + fits);
}

INSTANTIATE_TEST_SUITE_P(Relay, LongLines, testing::Values(LongLine{"ToAll", true}, LongLine{"Echo", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// With a line sink, chat lines go there in batches and every other line is still emitted, in the order
// they happened on the connection.
TEST_F(Server, ALineSinkTakesChatLinesInOrderWithTheOtherLogLines)
{
    server.stop();
    std::atomic<int> batches{0};
    server.setLineSink([&](const QByteArray &prefix, const std::vector<QByteArrayView> &lines) {
        ++batches;
        for (const QByteArrayView line : lines)
            events.add("log " + wire::decode(prefix + line.toByteArray()));
    });
    server.start(0);
    RawPeer a = join();
    const QByteArray longest(wire::MaxLineBytes, 'L');
    a.send("one\r\n" + longest + "\r\ntwo\r\n" + upload("u.txt", "hi"));
    ASSERT_TRUE(events.waitFor("log :파일 받기 완료!"));
    const QStringList logs = events.logs();
    ASSERT_EQ(logs.size(), 9) << logs.join('|').toStdString();
    EXPECT_EQ(logs.mid(0, 2), (QStringList{"127.0.0.1one", "127.0.0.1" + QString(longest)}));
    EXPECT_TRUE(logs[2].startsWith(QStringLiteral(":전달 안 함"))) << logs[2].toStdString();
    EXPECT_EQ(logs.mid(3, 3), (QStringList{"127.0.0.1two", QStringLiteral("127.0.0.1:파일 보내기"), QStringLiteral(":파일명 - u.txt")}));
    EXPECT_EQ(a.receiveLine(), "127.0.0.1one");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1two");
    EXPECT_GE(batches.load(), 1);
}

TEST_F(Server, TheOperatorsLineTooLongForTheWireIsNotSent)
{
    RawPeer a = join();
    server.sendChat(QString(wire::MaxLineBytes + 1, QLatin1Char('x')), std::nullopt);
    ASSERT_TRUE(events.waitFor("chat done " + tolvane::logtext::lineTooLong(wire::MaxLineBytes + 1)));
    a.sendLine("ping");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1ping");
}

// A line break in the operator's line or in a pushed file's name would break the stream: nothing goes.
TEST_F(Server, TheOperatorsLineOrFileNameWithALineBreakIsNotSent)
{
    RawPeer a = join();
    server.sendChat(QStringLiteral("127.0.0.1서버 ＞ one\n:파일 보내기"), std::nullopt);
    const QString path = down.write("x.txt", "xyz");
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, QStringLiteral("x\r\n0"), 3, std::nullopt);
    a.sendLine("ping");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1ping"); // the first thing it gets
    const QStringList all = events.all();
    const auto failed = [&](const QString &prefix) {
        return std::any_of(all.begin(), all.end(), [&](const QString &e) { return e.startsWith(prefix) && e != prefix; });
    };
    EXPECT_TRUE(failed("chat done "));
    EXPECT_TRUE(failed("push done "));
    EXPECT_FALSE(file->isOpen());
}

// A stop ends the operator's sends quietly: no error, and the log says they were stopped.
TEST_F(Server, AStopDuringAPushEndsItWithoutAnError)
{
    server.setWriteStallLimit(60s);
    RawPeer stuck = join();
    stuck.setReceiveBuffer(4096);
    const QByteArray body(8 * 1024 * 1024, 'p');
    auto file = std::make_shared<QFile>(down.write("large.bin", body));
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    server.pushFile(file, "large.bin", body.size(), std::nullopt);
    server.sendChat(QStringLiteral("127.0.0.1서버 ＞ queued"), std::nullopt);
    ASSERT_TRUE(events.waitFor("log :파일 보내기 - 127.0.0.1"));
    server.stop();
    EXPECT_TRUE(events.waitFor("push done "));
    EXPECT_TRUE(events.waitFor("chat done "));
    EXPECT_TRUE(events.logs().contains(tolvane::logtext::sendStopped()));
}

// No thread for a transfer (the system's limit): that connection ends, the others are served, a later
// transfer gets its thread, and a stop still ends.
TEST_F(Server, ATransferWithoutAThreadEndsItsConnectionAndServingGoesOn)
{
    std::atomic<int> starts{0};
    server.setThreadStarter([&](std::function<void()> run) {
        if (starts++ == 0)
            throw std::system_error(EAGAIN, std::generic_category(), "thread");
        return std::thread(std::move(run));
    });
    RawPeer unlucky = join("127.0.0.2");
    RawPeer served = join();
    unlucky.send(upload("lost.txt", "body"));
    EXPECT_TRUE(unlucky.waitClosed());
    EXPECT_TRUE(events.waitFor("close 127.0.0.2"));
    EXPECT_FALSE(down.exists("lost.txt"));
    served.sendLine("hi");
    EXPECT_EQ(served.receiveLine(), "127.0.0.1hi");
    served.send(upload("kept.txt", "body") + "after\r\n");
    EXPECT_EQ(served.receiveLine(), "127.0.0.1after");
    EXPECT_EQ(down.read("kept.txt"), "body");
    server.stop();
    EXPECT_TRUE(served.waitClosed());
}

// Chat goes on while another peer's upload waits for its body: the transfer has a thread of its own.
TEST_F(Server, AnUploadWaitingForItsBodyHoldsUpNobodysChat)
{
    RawPeer uploader = join("127.0.0.2");
    RawPeer chatter = join();
    uploader.send(wire::CmdSendFile + "\r\nslow.bin\r\n9\r\nhalf");
    ASSERT_TRUE(events.waitFor("log :파일 크기 - 9바이트"));
    chatter.sendLine("still here");
    EXPECT_EQ(chatter.receiveLine(), "127.0.0.1still here");
    uploader.send("-body");
    ASSERT_TRUE(events.waitFor("log :파일 받기 완료!"));
    EXPECT_EQ(down.read("slow.bin"), "half-body");
    EXPECT_EQ(uploader.receiveLine(), "127.0.0.1still here");
    uploader.sendLine("done");
    EXPECT_EQ(uploader.receiveLine(), "127.0.0.2done");
}

TEST_F(Server, TheAdmissionRefusesAPeerBeforeItIsListed)
{
    server.stop();
    server.setAdmission([](const QString &address) { return address == QLatin1String("127.0.0.2"); });
    server.start(0);
    RawPeer outsider = RawPeer::connect(server.port());
    EXPECT_TRUE(events.waitFor("refused 127.0.0.1"));
    EXPECT_TRUE(outsider.waitClosed());
    RawPeer insider = join("127.0.0.2");
    insider.sendLine("in");
    EXPECT_EQ(insider.receiveLine(), "127.0.0.2in");
    EXPECT_FALSE(events.all().contains("open 127.0.0.1"));
}

// The whole body arrived but can't take its name: it is kept as ".part", and the peer stays.
TEST_F(Server, AnUploadThatCantTakeItsNameIsKeptAsPart)
{
    ASSERT_TRUE(QDir(down.path()).mkdir("victim"));
    RawPeer a = join();
    const QByteArray body(100000, 'v');
    a.send(upload("victim", body));
    ASSERT_TRUE(events.waitFor("log :파일 받기 완료!"));
    EXPECT_EQ(down.read("victim.part"), body);
    EXPECT_TRUE(events.logs().contains(":파일 위치 - " + down.file("victim.part")));
    a.sendLine("still");
    EXPECT_EQ(a.receiveLine(), "127.0.0.1still");
}

// A peer that writes its lines and closes at once: its data and its end are both waiting before the
// server reads a byte (a socket pair filled before it is served), so every boundary is met for sure.
struct LastLines
{
    const char *name;
    int lines;
    int width; // bytes a line, CR LF included
    bool fullClose;
};

void PrintTo(const LastLines &c, std::ostream *os)
{
    *os << c.name;
}

class LastLinesBeforeAnEnd : public Server, public testing::WithParamInterface<LastLines>
{
};

TEST_P(LastLinesBeforeAnEnd, AreAllPassedOn)
{
    const LastLines &c = GetParam();
    RawPeer reader = join();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    RawPeer writer(pair[1]);
    QByteArray all;
    for (int i = 0; i < c.lines; ++i) {
        QByteArray line = QByteArray::number(i).rightJustified(c.width - 2, '0');
        all += line + "\r\n";
    }
    // Written from a thread of its own: more than the pair's buffer holds waits for the server.
    std::thread feed([&] {
        writer.send(all);
        if (c.fullClose)
            writer.close();
        else
            writer.shutdownWrite();
    });
    server.serveSocket(pair[0], QStringLiteral("10.0.0.9"));
    int arrived = 0;
    for (; arrived < c.lines; ++arrived) {
        const QByteArray line = reader.receiveLine();
        if (reader.timedOut() || line != "10.0.0.9" + QByteArray::number(arrived).rightJustified(c.width - 2, '0'))
            break;
    }
    feed.join();
    EXPECT_EQ(arrived, c.lines);
    EXPECT_TRUE(events.waitFor("close 10.0.0.9"));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LastLinesBeforeAnEnd,
    testing::Values(LastLines{"OneChunkExactly", 4096, 8, true}, LastLines{"OneChunkLessALine", 4095, 8, true},
                    LastLines{"TwoChunksExactly", 8192, 8, true}, LastLines{"BatchesExactly", 16384, 16, true},
                    LastLines{"OneChunkThenHalfClose", 4096, 8, false}, LastLines{"OneLine", 1, 8, true}),
    [](const auto &info) { return std::string(info.param.name); });

// End of input means the peer sends no more, not that it reads no more: what it asked for still comes,
// then the connection closes.
TEST_F(Server, APeerThatHalfClosesStillGetsItsEcho)
{
    server.setRelayToAll(false);
    for (int round = 0; round < 20; ++round) {
        RawPeer a = join();
        a.sendLine("ping" + QByteArray::number(round));
        a.shutdownWrite();
        EXPECT_EQ(a.receiveAll(), "127.0.0.1ping" + QByteArray::number(round) + "\r\n") << "round " << round;
        EXPECT_TRUE(events.waitFor("close 127.0.0.1", round + 1));
    }
}

TEST_F(Server, APeerThatHalfClosesAfterARequestGetsTheWholeFile)
{
    QByteArray body(8 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(i * 13 + i / 4093);
    down.write("big.bin", body);
    RawPeer a = join();
    a.send(wire::CmdRecvFile + "\r\nbig.bin\r\n");
    a.shutdownWrite();
    const QByteArray head = wire::CmdRecvFile + "\r\nbig.bin\r\n" + QByteArray::number(body.size()) + "\r\n";
    const QByteArray got = a.receiveAll(30s);
    ASSERT_EQ(got.size(), head.size() + body.size());
    EXPECT_EQ(got.left(head.size()), head);
    EXPECT_TRUE(got.mid(head.size()) == body);
    EXPECT_TRUE(events.waitFor("close 127.0.0.1"));
}

// A peer that half-closes and then reads nothing is held only as long as the stall limit; the others
// chat on meanwhile.
TEST_F(Server, AHalfClosedPeerThatNeverReadsIsDroppedByTheStallLimit)
{
    server.setWriteStallLimit(300ms);
    QByteArray body(16 * 1024 * 1024, 'z');
    down.write("big.bin", body);
    RawPeer stuck = join("127.0.0.3");
    stuck.setReceiveBuffer(4096);
    stuck.send(wire::CmdRecvFile + "\r\nbig.bin\r\n");
    stuck.shutdownWrite();
    RawPeer b = join();
    b.sendLine("alive");
    EXPECT_EQ(b.receiveLine(), "127.0.0.1alive");
    EXPECT_TRUE(events.waitFor("close 127.0.0.3"));
}
