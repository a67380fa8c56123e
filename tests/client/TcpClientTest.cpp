// Connecting, disconnecting and the tick-driven receive of chat lines and deliveries.

#include "ClientFixture.h"

#include "protocol/WireText.h"

#include <QFile>
#include <QTimer>

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace clienttest;
using namespace tolvane;

namespace {

// The size is text, not a number, so that a test can send one that does not parse, such as "12a".
// The body is appended by the caller straight after the last CR LF.
QByteArray deliveryHeader(const QByteArray &name, const QByteArray &size)
{
    return wire::CmdRecvFile + "\r\n" + name + "\r\n" + size + "\r\n";
}

// The recorder keeps its events in UTF-8, whatever encoding the text had on the wire, so expected
// texts are converted the same way.
std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

TEST_F(ClientTest, ConnectReportsItsStatusesInOrder)
{
    ASSERT_TRUE(client->connectToHost(QStringLiteral("127.0.0.1"), listener.port()));
    // One connect at a time.
    EXPECT_FALSE(client->connectToHost(QStringLiteral("127.0.0.1"), listener.port()));
    server = listener.accept();
    ASSERT_TRUE(recorder.waitFor("connected"));
    // The exact list also shows that the refused second connect left no event behind.
    EXPECT_EQ(recorder.events, (Events{"status Connecting", "status Connected", "connected"}));
    EXPECT_TRUE(client->isConnected());
    // Refused again, now because the connection is up and no longer because one is being made.
    EXPECT_FALSE(client->connectToHost(QStringLiteral("127.0.0.1"), listener.port()));
}

// A name adds "status Resolving" at the front; the numeric address of the test above goes straight
// to Connecting.
TEST_F(ClientTest, AHostNameIsResolvedFirst)
{
    ASSERT_TRUE(client->connectToHost(QStringLiteral("localhost"), listener.port()));
    server = listener.accept();
    ASSERT_TRUE(recorder.waitFor("connected"));
    EXPECT_EQ(recorder.events,
              (Events{"status Resolving", "status Connecting", "status Connected", "connected"}));
}

TEST_F(ClientTest, AConnectNobodyAnswersFailsAndStaysDisconnected)
{
    ASSERT_TRUE(client->connectToHost(QStringLiteral("127.0.0.1"), freePort()));
    ASSERT_TRUE(recorder.waitFor("connectFailed"));
    // A failed attempt ends with connectFailed alone. No "status Disconnected" follows, so a
    // window has to take connectFailed itself as the end of Connecting.
    EXPECT_EQ(recorder.events, (Events{"status Connecting", "connectFailed"}));
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->isConnecting());
    // And the next attempt may start.
    connectClient();
}

TEST_F(ClientTest, TheUsersDisconnectReportsAtOnceAndOnlyOnce)
{
    connectClient();
    client->disconnectFromHost();
    // Nothing runs the event loop between the call and this check, so the three events have to be
    // emitted inside disconnectFromHost.
    EXPECT_EQ(recorder.events, (Events{"status Disconnecting", "disconnected", "status Disconnected"}));
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(server.waitClosed());

    recorder.clear();
    client->disconnectFromHost();
    // Gives a late report from the client's threads time to arrive. Neither the second call nor
    // the end of the old connection may add an event.
    settle();
    EXPECT_TRUE(recorder.events.empty());

    // A disconnected client can connect again.
    connectClient();
}

// The parameter picks how the server goes: true resets the connection, false closes it.
class ServerGoes : public ClientTest, public testing::WithParamInterface<bool>
{
};

TEST_P(ServerGoes, TheCloseIsReportedAlone)
{
    connectClient();
    if (GetParam())
        server.reset();
    else
        server.close();
    ASSERT_TRUE(arrives("status Disconnected"));
    settle();
    // Both endings look the same to the window. The "disconnected" event is missing because it
    // belongs to a disconnect the user asked for.
    EXPECT_EQ(recorder.events, (Events{"raise", "status Disconnected"}));
    EXPECT_FALSE(client->isConnected());
    // Nothing is left to disconnect.
    recorder.clear();
    client->disconnectFromHost();
    EXPECT_TRUE(recorder.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Client, ServerGoes, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Reset" : "Close"; });

// A connect made after the old connection ended, but before its end was told, hears nothing of it.
TEST_F(ClientTest, TheEventsOfAnOlderConnectionAreDropped)
{
    connectClient();
    server.close();
    // Waits without running this thread's events: the end is on its way here, and a new connect
    // overtakes it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // isConnected turns false from the client's own thread. waitUntil would not do here: it runs
    // the event loop and would deliver the very event that has to stay queued.
    while (client->isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(client->isConnected());
    ASSERT_TRUE(client->connectToHost(QStringLiteral("127.0.0.1"), listener.port()));
    // A peer of its own, so that the first server object keeps the old connection.
    RawPeer second = listener.accept();
    ASSERT_TRUE(second.isValid());
    ASSERT_TRUE(arrives("connected"));
    settle();
    EXPECT_FALSE(recorder.has("status Disconnected"));
    EXPECT_TRUE(client->isConnected());
    // The new connection must still deliver its own events, so dropping the old ones may not
    // silence the client altogether.
    second.send("hello\r\n");
    EXPECT_TRUE(arrives("line hello"));
}

// A handler that waits in a nested event loop (as an error box does) still gets the events behind it.
TEST_F(ClientTest, EventsKeepComingWhileAHandlerRunsANestedLoop)
{
    connectClient();
    bool nestedSawDelivery = false;
    // The handler runs for each line, but only "first" opens the nested loop.
    QObject::connect(client.get(), &tolvane::TcpClient::lineReceived, client.get(), [&](const QString &line) {
        if (line != QLatin1String("first"))
            return;
        QEventLoop nested;
        // Bounds the nested loop: without it a delivery that is never reported would hang the test
        // instead of failing it.
        QTimer::singleShot(5000, &nested, &QEventLoop::quit);
        // With nested as the context object, the connection goes away together with the loop. The
        // flag can therefore be set only while the handler is still waiting inside it.
        QObject::connect(client.get(), &tolvane::TcpClient::deliveryFinished, &nested, [&] {
            nestedSawDelivery = true;
            nested.quit();
        });
        nested.exec();
    });
    // The line and the delivery behind it are both queued before this thread looks at its events.
    server.send("first\r\n" + deliveryHeader("f.txt", "2") + "ok");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Watches the file on disk and not the events, because running the event loop here would start
    // the handler too early.
    while (down.read("f.txt") != "ok" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(waitUntil([&] { return nestedSawDelivery; }));
}

TEST_F(ClientTest, ChatLinesAreShownInOrderAsTheyArrive)
{
    connectClient();
    const QString korean = QStringLiteral("127.0.0.1사용자 ＞ 안녕");
    server.send("first\r\n" + wire::encode(korean) + "\r\n");
    ASSERT_TRUE(arrives("line " + utf8(korean)));
    server.send("third\r\n");
    ASSERT_TRUE(arrives("line third"));
    // Lines read in one go come after one raise; how the bytes were split decides how many go together.
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events.front(), "raise");
    Events lines;
    for (const std::string &e : recorder.events)
        if (e != "raise")
            lines.push_back(e);
    EXPECT_EQ(lines, (Events{"line first", "line " + utf8(korean), "line third"}));
    // Three lines can come in at most three batches, and a batch raises the window once.
    EXPECT_LE(std::count(recorder.events.begin(), recorder.events.end(), "raise"), 3);
}

TEST_F(ClientTest, AFloodOfLinesIsTakenInBatches)
{
    connectClient();
    QByteArray flood;
    constexpr int Lines = 20000;
    for (int i = 0; i < Lines; ++i)
        flood += "line " + QByteArray::number(i) + "\r\n";
    server.send(flood);
    ASSERT_TRUE(arrives("line line " + std::to_string(Lines - 1)));
    int next = 0;
    // next goes up with each line seen, so a line that is lost, doubled or out of order fails at
    // its own number.
    for (const std::string &e : recorder.events)
        if (e != "raise")
            ASSERT_EQ(e, "line line " + std::to_string(next++));
    EXPECT_EQ(next, Lines);
    // The window is raised once per batch, not once per line.
    EXPECT_LT(std::count(recorder.events.begin(), recorder.events.end(), "raise"), Lines / 10);
}

// A server that floods a client whose owner takes nothing meanwhile gets no further than the client's
// bound: the reader stops reading rather than queue the lines, so memory stays bounded whatever the
// server sends. Once the owner's loop runs, every line comes, in order.
TEST_F(ClientTest, AFloodWaitsForTheOwnerInsteadOfGrowingItsQueue)
{
    connectClient();
    const QByteArray line = QByteArray(100, 'x') + "\r\n";
    constexpr qint64 Flood = qint64(64) << 20;
    const qint64 lines = Flood / line.size();
    const qint64 total = lines * line.size();
    std::atomic<qint64> sent{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        QByteArray chunk;
        for (int i = 0; i < 1000; ++i)
            chunk += line;
        qint64 left = lines;
        while (left > 0 && !stop) {
            const qsizetype count = qsizetype(std::min<qint64>(left, 1000));
            const QByteArray piece = chunk.left(count * line.size());
            qsizetype done = 0;
            while (done < piece.size() && !stop) {
                const ssize_t n = ::send(server.fd(), piece.constData() + done, size_t(piece.size() - done),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    done += n;
                    sent += n;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    return;
                } else {
                    pollfd p{server.fd(), POLLOUT, 0};
                    ::poll(&p, 1, 50);
                }
            }
            left -= count;
        }
    });
    // The owner takes nothing: the server's sending comes to a halt (or, were the lines queued, ends).
    qint64 seen = -1;
    auto still = std::chrono::steady_clock::now();
    const auto deadline = still + 120s;
    while (sent < total && std::chrono::steady_clock::now() < deadline) {
        if (sent != seen) {
            seen = sent;
            still = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still > 1s) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(sent.load(), total);
    EXPECT_LT(sent.load(), 4 * TcpClient::MaxQueuedBytes + (16 << 20));
    // Now the owner takes them: all of them come, and the server's sending ends.
    qint64 received = 0;
    QObject::connect(client.get(), &TcpClient::lineReceived, &recorder, [&](const QString &) { ++received; });
    // (The recorder's own copy of each line is let go as they come.)
    EXPECT_TRUE(waitUntil(
        [&] {
            recorder.events.clear();
            return received == lines;
        },
        120s))
        << received;
    stop = true;
    flood.join();
}

// With sinks set, chat lines go to the line sink in batches as they came, in order, all before the
// log lines of a delivery behind them; nothing goes through events.
TEST_F(ClientTest, SinksTakeLinesAsTheyCameAndTheDeliveryLogAfterThem)
{
    // The sinks can be called from the client's threads while this thread looks at the same lists,
    // so both sides take this lock.
    std::mutex mutex;
    std::vector<QByteArray> wireLines;
    int batches = 0;
    QStringList logged;
    // Both sinks are set before connecting, so they are in place when the first line arrives. The
    // lines come as wire bytes, not yet decoded.
    client->setLineSink([&](const QByteArray &prefix, const std::vector<QByteArrayView> &lines) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(prefix.isEmpty());
        for (const QByteArrayView line : lines)
            wireLines.push_back(line.toByteArray()); // the views go with the call
        ++batches;
    });
    client->setLogSink([&](const QString &line) {
        std::lock_guard<std::mutex> lock(mutex);
        // The name line is the first log line of a delivery. Noting the count at that moment shows
        // how many chat lines had reached the line sink before it.
        if (line.startsWith(QStringLiteral(":파일명")))
            logged << QStringLiteral("lines so far %1").arg(wireLines.size());
        logged << line;
    });
    connectClient();
    constexpr int Lines = 20000;
    QByteArray flood;
    for (int i = 0; i < Lines; ++i)
        flood += (i % 2 ? wire::encode(QStringLiteral("사용자 ＞ 안녕 ")) : QByteArray("line ")) + QByteArray::number(i) + "\r\n";
    server.send(flood + deliveryHeader("after.txt", "2") + "ok");
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return logged.contains(QStringLiteral(":파일 받기 완료!"));
    }));
    // The client is still connected, so the lock is held for the remaining checks as well.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(wireLines.size(), size_t(Lines));
    // Splitting at LF leaves the CR at the end of each piece, which chopped(1) takes off below.
    // The sink's lines come without either.
    const QList<QByteArray> sent = flood.split('\n');
    for (int i = 0; i < Lines; ++i)
        ASSERT_EQ(wireLines[size_t(i)], sent[i].chopped(1)) << i;
    EXPECT_LT(batches, Lines / 10);
    EXPECT_EQ(logged.value(0), QStringLiteral("lines so far %1").arg(Lines));
    EXPECT_EQ(down.read("after.txt"), QByteArray("ok"));
    // A line handed to the sink must not be emitted as lineReceived as well.
    EXPECT_FALSE(recorder.has("line line 0"));
}

TEST_F(ClientTest, AnEmptyDeliveryIsStored)
{
    connectClient();
    server.send(deliveryHeader("empty.txt", "0"));
    ASSERT_TRUE(arrives("deliveryFinished"));
    // An empty delivery reports one progress count of 0, unlike an empty upload, which reports
    // none.
    EXPECT_EQ(recorder.events,
              (Events{"raise", "deliveryStarted", "log :파일명 - empty.txt", "log :파일 크기 - 0바이트",
                      "begin r 0", "work r 0", "end r", "log :파일 위치 - " + utf8(down.file("empty.txt")),
                      "log :파일 받기 완료!", "deliveryFinished"}));
    EXPECT_TRUE(down.exists("empty.txt"));
    EXPECT_EQ(down.read("empty.txt"), QByteArray());
    // The folder holds the finished file and nothing else, so no partial file is left beside it.
    EXPECT_EQ(down.entries(), QStringList{"empty.txt"});
    EXPECT_TRUE(client->isConnected());
}

TEST_F(ClientTest, ADeliveryReplacesAFileOfThatName)
{
    down.write("data.bin", "old contents");
    connectClient();
    QByteArray body(200000, '\0');
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(i * 13);
    // The log shows the name just as the server sent it, folders included, while the file is
    // stored under its last part, data.bin.
    server.send(deliveryHeader("C:\\server\\data.bin", "200000"));
    server.send(body.left(70000));
    server.send(body.mid(70000));
    ASSERT_TRUE(arrives("deliveryFinished"));
    EXPECT_EQ(recorder.withoutWork(),
              (Events{"raise", "deliveryStarted", "log :파일명 - C:\\server\\data.bin",
                      "log :파일 크기 - 200,000바이트", "begin r 200000", "end r",
                      "log :파일 위치 - " + utf8(down.file("data.bin")), "log :파일 받기 완료!",
                      "deliveryFinished"}));
    EXPECT_EQ(down.read("data.bin"), body);
    EXPECT_EQ(down.entries(), QStringList{"data.bin"});

    // Progress comes for the first piece and then once per visible step, ending on 100.
    const std::vector<qint64> &counts = recorder.workCounts;
    ASSERT_FALSE(counts.empty());
    // The bar has 101 positions, 0 to 100, and no two counts in a row may give the same one.
    EXPECT_LE(counts.size(), 101u);
    // Starts at -1, which is no position of the bar, so that the first count is a change even when
    // it rounds to 0.
    int position = -1;
    for (const qint64 count : counts) {
        const int next = TcpClient::progressPosition(count, body.size(), position);
        EXPECT_NE(next, position) << count;
        position = next;
    }
    EXPECT_EQ(position, 100);
}

TEST_F(ClientTest, AChatLineRightAfterABodyIsTheNextItem)
{
    connectClient();
    // Only the size tells where the body ends. Taking one byte too many would swallow the "a" of
    // "after", and one too few would put a "c" in front of it.
    server.send(deliveryHeader("abc.txt", "3") + "abc" + "after\r\n");
    ASSERT_TRUE(arrives("line after"));
    EXPECT_EQ(down.read("abc.txt"), "abc");
    const auto finished = std::find(recorder.events.begin(), recorder.events.end(), "deliveryFinished");
    const auto after = std::find(recorder.events.begin(), recorder.events.end(), "line after");
    // If deliveryFinished were missing, its iterator would be the end of the list and this would
    // fail too.
    EXPECT_LT(finished, after);
    EXPECT_TRUE(client->isConnected());
}

TEST_F(ClientTest, ALineThatIsTheRequestCommandIsADelivery)
{
    connectClient();
    // The command followed by a blank is ordinary chat.
    server.send(wire::CmdRecvFile + " \r\n");
    // The blank at the end survives in the event. The command must be the entire line to start a
    // delivery.
    ASSERT_TRUE(arrives("line :파일 받기 "));
    server.send(deliveryHeader("x", "1") + "y");
    ASSERT_TRUE(arrives("deliveryFinished"));
    EXPECT_EQ(down.read("x"), "y");
}

struct NameCase
{
    const char *label;
    QByteArray nameLine;
    // The name the file gets in the download folder.
    const char *stored; // nullptr: refused
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.label;
}

class DeliveryName : public ClientTest, public testing::WithParamInterface<NameCase>
{
};

TEST_P(DeliveryName, StaysInsideTheDownloadFolder)
{
    const NameCase &c = GetParam();
    connectClient();
    server.send(deliveryHeader(c.nameLine, "4") + "body");
    if (c.stored) {
        ASSERT_TRUE(arrives("deliveryFinished"));
        // Compares the whole folder, so a second file or a leftover beside the expected one also
        // fails.
        EXPECT_EQ(down.entries(), QStringList{QString::fromUtf8(c.stored)});
        EXPECT_EQ(down.read(QString::fromUtf8(c.stored)), "body");
        EXPECT_TRUE(client->isConnected());
        return;
    }
    // A refused name is said in one line, and the connection ends: its body can't be placed.
    ASSERT_TRUE(arrives("status Disconnected"));
    settle();
    const Events &e = recorder.events;
    // The refusal comes after the name and size lines but before any "begin r", so no progress
    // starts for a body that is not taken.
    ASSERT_EQ(e.size(), 6u) << testing::PrintToString(e);
    EXPECT_EQ(e[0], "raise");
    EXPECT_EQ(e[1], "deliveryStarted");
    EXPECT_EQ(e[3], "log :파일 크기 - 4바이트");
    EXPECT_EQ(e[4], "log :파일 받기 거부 - 허용되지 않는 파일 이름입니다.") << e[4];
    EXPECT_EQ(e[5], "status Disconnected");
    // Not even a partial file may be made for a refused name.
    EXPECT_TRUE(down.entries().isEmpty()) << down.entries().join(' ').toStdString();
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(server.waitClosed());
}

// Backslash, slash and the colon of a drive all end a folder part, and what follows the last of
// them is judged: "dir/" leaves an empty name and "dir\\.." leaves "..". The NUL case gives its
// length of 3 because a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(Client, DeliveryName,
                         testing::Values(NameCase{"BackslashPath", "..\\..\\evil.txt", "evil.txt"},
                                         NameCase{"DrivePath", "C:win.ini", "win.ini"},
                                         NameCase{"SlashPath", "../../../etc/passwd", "passwd"},
                                         NameCase{"DotDot", "..", nullptr},
                                         NameCase{"DotDotAfterFolder", "dir\\..", nullptr},
                                         NameCase{"Dot", ".", nullptr}, NameCase{"Empty", "", nullptr},
                                         NameCase{"FolderOnly", "dir/", nullptr},
                                         NameCase{"Nul", QByteArray("a\0b", 3), nullptr},
                                         NameCase{"ControlCharacter", "a\x01z", nullptr},
                                         NameCase{"Escape", "name\x1b[2J", nullptr}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(ClientTest, ASizeLineThatIsNoNumberEndsTheConnection)
{
    connectClient();
    // The size has to be a number as a whole; the leading 12 does not count. Without a size nobody
    // can tell where the body ends, so the text behind it must not turn up as chat.
    server.send(deliveryHeader("n.txt", "12a") + "chat\r\n");
    ASSERT_TRUE(arrives("status Disconnected"));
    settle();
    EXPECT_EQ(recorder.events,
              (Events{"raise", "deliveryStarted", "log :파일명 - n.txt", "status Disconnected"}));
    EXPECT_TRUE(down.entries().isEmpty());
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(server.waitClosed());
}

TEST_F(ClientTest, ADeliveryCutShortIsKeptAsPartAndTheOldFileStays)
{
    down.write("keep.txt", "old");
    connectClient();
    // Announces 1000 bytes and sends 10, so the client is still waiting for 990 when the server
    // closes.
    server.send(deliveryHeader("keep.txt", "1000") + "0123456789");
    // Let the client take the beginning before the server goes.
    ASSERT_TRUE(arrives("begin r 1000"));
    server.close();
    ASSERT_TRUE(recorder.waitFor("status Disconnected"));
    settle();
    // The closing log line comes here as well, now with the path of the .part file. What a cut
    // delivery lacks is deliveryFinished.
    EXPECT_EQ(recorder.withoutWork(),
              (Events{"raise", "deliveryStarted", "log :파일명 - keep.txt", "log :파일 크기 - 1,000바이트",
                      "begin r 1000", "end r", "log :파일 위치 - " + utf8(down.file("keep.txt.part")),
                      "log :파일 받기 완료!", "status Disconnected"}));
    // The incomplete body went to a name of its own, so the earlier file of that name was never
    // touched.
    EXPECT_EQ(down.read("keep.txt"), "old");
    EXPECT_EQ(down.read("keep.txt.part"), "0123456789");
    EXPECT_EQ(down.entries(), (QStringList{"keep.txt", "keep.txt.part"}));
    EXPECT_FALSE(client->isConnected());
}

TEST_F(ClientTest, AFileThatCantBeCreatedEndsTheConnection)
{
    // Replaces the folder from SetUp with one that does not exist. The client must not make it but
    // end the connection, since the body has nowhere to go.
    client->setDownPath(down.file("missing/"));
    connectClient();
    server.send(deliveryHeader("f.txt", "2") + "ok");
    ASSERT_TRUE(arrives("status Disconnected"));
    settle();
    // The size is still logged, but "begin r" is missing: the file has to be open before the
    // progress starts.
    EXPECT_EQ(recorder.events, (Events{"raise", "deliveryStarted", "log :파일명 - f.txt",
                                       "log :파일 크기 - 2바이트", "status Disconnected"}));
    EXPECT_FALSE(client->isConnected());
}

// Every wait on the server has the time limit, and its end says what did not come: the rest of a line
// begun, a write the server takes nothing of. Silence between lines is no such wait.
TEST_F(ClientTest, AWaitPastTheTimeLimitEndsTheConnectionSayingWhatDidNotCome)
{
    client->setTimeLimit(1s);
    connectClient();
    // Nothing at all from the server for longer than the limit: still connected.
    server.sendLine("hello");
    ASSERT_TRUE(arrives("line hello"));
    const auto quiet = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitUntil([&] { return recorder.has("status Disconnected"); }, 1500ms));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, 1500ms);
    EXPECT_TRUE(client->isConnected());

    server.send("half a li");
    ASSERT_TRUE(recorder.waitFor("status Disconnected", 30s));
    EXPECT_TRUE(recorder.has("timedOut 시간 초과 - 서버에서 1초 동안 아무것도 오지 않았습니다."));

    recorder.clear();
    connectClient();
    server.setReceiveBuffer(4096);
    const QString big = down.file("big.bin");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(64 << 20));
    }
    ASSERT_TRUE(client->upload(big));
    ASSERT_TRUE(recorder.waitFor("uploadFinished error", 30s));
    EXPECT_EQ(recorder.lastUploadError, "시간 초과 - 서버가 1초 동안 받지 않았습니다.");
    EXPECT_TRUE(recorder.has("timedOut 시간 초과 - 서버가 1초 동안 받지 않았습니다."));
    ASSERT_TRUE(recorder.waitFor("status Disconnected", 30s));
}

// A delivery tells its name and whether it now has it in the download folder: one cut off never comes
// as finished, one whose name can't take the place of what is there is not stored.
TEST_F(ClientTest, ADeliveryTellsWhetherItWasStoredUnderItsName)
{
    ASSERT_TRUE(QDir().mkdir(down.file("taken.txt")));
    connectClient();
    server.send(deliveryHeader("C:\\server\\one.txt", "3") + "one" + deliveryHeader("taken.txt", "2") + "ok");
    ASSERT_TRUE(waitUntil([&] { return recorder.deliveries.size() == 2; }));
    EXPECT_EQ(recorder.deliveries, (Events{"C:\\server\\one.txt stored", "taken.txt not stored"}));
    EXPECT_EQ(down.read("one.txt"), "one");
    EXPECT_EQ(down.read("taken.txt.part"), "ok");
}

TEST_F(ClientTest, HalfALineFreezesNothing)
{
    connectClient();
    server.send("half a li");
    int beats = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++beats; });
    heartbeat.start(10);
    // Thirty beats of 10 ms, about 300 ms, can be counted only if this thread's event loop keeps
    // turning while the reader waits for the rest of the line.
    EXPECT_TRUE(waitUntil([&] { return beats >= 30; }));
    // Nothing is shown of a line that has not ended.
    EXPECT_TRUE(recorder.events.empty());

    // The user can still disconnect, and the reader blocked on the rest of the line lets go.
    client->disconnectFromHost();
    EXPECT_EQ(recorder.events, (Events{"status Disconnecting", "disconnected", "status Disconnected"}));
    EXPECT_TRUE(server.waitClosed());
    settle();
    // The reader's own way out must add nothing to the three events of the disconnect.
    EXPECT_EQ(recorder.events.size(), 3u);
}

// The reader waits for the rest of a line and the writer for room in the socket. Destroying the
// client has to wake both.
TEST_F(ClientTest, GoingAwayWhileReaderAndWriterAreBlockedReturns)
{
    connectClient();
    server.setReceiveBuffer(65536);
    server.send("half a li");
    const QString big = down.file("big.bin");
    {
        // The inner block closes the file before the upload opens it.
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(16 << 20));
    }
    ASSERT_TRUE(client->upload(big));
    ASSERT_TRUE(recorder.waitFor("begin w 16777216"));
    // This destroys the client; it is not the peer's reset. If a thread stayed blocked, the call
    // would not return and the test would hang here.
    client.reset();
    EXPECT_TRUE(server.waitClosed());
}
