// Folders between two Tolvanes: a tree sent and compared, sent again and skipped, refused to a peer of
// the plain protocol, and a hostile sender's tree written line by line over a real TLS connection.
#include "client/ClientFixture.h"
#include "protocol/Connection.h"
#include "protocol/Extension.h"
#include "protocol/FolderTree.h"
#include "protocol/HashCache.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "support/Dial.h"
#include "support/TempDir.h"
#include "tls/KnownServers.h"
#include "tls/TlsConnector.h"
#include "tls/TlsIdentity.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::tls;
using clienttest::Recorder;
using clienttest::waitUntil;
using extension::ItemOutcome;

namespace {

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

void setTime(const QString &path, qint64 seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

qint64 timeOf(const QString &path)
{
    struct stat st = {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Every entry under root, relative, with its contents (files) or "/" (folders) and its time.
std::map<QString, std::pair<QByteArray, qint64>> treeOf(const QString &root)
{
    std::map<QString, std::pair<QByteArray, qint64>> all;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st = {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        QByteArray contents(S_ISDIR(st.st_mode) ? "/" : "(special)");
        if (S_ISREG(st.st_mode)) {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            contents = f.readAll();
        }
        all[path.mid(root.size() + 1)] = {contents, timeOf(path)};
    }
    return all;
}

// What one engine told of the items of trees, as "START path size" and "END path outcome reason".
class Items
{
public:
    void started(const QString &path, qint64 size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started << path + QLatin1Char(' ') + QString::number(size);
    }
    void ended(const QString &path, ItemOutcome outcome, const QString &reason)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const char *word = outcome == ItemOutcome::Done      ? "done"
                           : outcome == ItemOutcome::Skipped ? "skipped"
                                                             : "failed";
        m_ended[path] =
            QString::fromLatin1(word) + (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason);
        ++m_endCount;
    }
    int ends() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_endCount;
    }
    QString of(const QString &path) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended.value(path);
    }
    int count(const QString &outcome) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const QString &o : m_ended)
            n += o.startsWith(outcome);
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started.clear();
        m_ended.clear();
        m_endCount = 0;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_started;
    QMap<QString, QString> m_ended;
    int m_endCount = 0;
};

// How the operator's push ended, told on the server's thread.
class PushOutcome
{
public:
    explicit PushOutcome(TcpServer &server)
    {
        QObject::connect(
            &server, &TcpServer::pushFinished, &server,
            [this](const QString &error) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_error = QString(error.unicode(), error.size());
                m_done = true;
            },
            Qt::DirectConnection);
    }
    bool done() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    QString error() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return QString(m_error.unicode(), m_error.size());
    }

private:
    mutable std::mutex m_mutex;
    QString m_error;
    bool m_done = false;
};

class FolderLoop : public testing::Test
{
protected:
    static void SetUpTestSuite() { clienttest::ensureApplication(); }

    void SetUp() override
    {
        extension::HashCache::shared().clear();
        server.setDownPath(serverDown.path());
        server.setTls(identity.serverContext());
        QObject::connect(
            &server, &TcpServer::itemStarted, &server,
            [this](const QString &, const QString &path, qint64 size) { serverItems.started(path, size); },
            Qt::DirectConnection);
        QObject::connect(
            &server, &TcpServer::itemEnded, &server,
            [this](const QString &, const QString &path, qint64, ItemOutcome outcome, const QString &reason) {
                serverItems.ended(path, outcome, reason);
            },
            Qt::DirectConnection);
        QObject::connect(
            &server, &TcpServer::connectionClosed, &server, [this](const QString &) { ++closes; },
            Qt::DirectConnection);
        server.start(0);
        connector.setTrustNew(true);
        client->setDownPath(clientDown.path());
        client->setConnectionWrapper([this](std::unique_ptr<Connection> made, const QString &host,
                                            quint16 port, const std::atomic<bool> &cancelled) {
            return connector.wrap(std::move(made), host, port, cancelled);
        });
        QObject::connect(client.get(), &TcpClient::itemStarted, client.get(),
                         [this](const QString &path, qint64 size) { clientItems.started(path, size); });
        QObject::connect(client.get(), &TcpClient::itemEnded, client.get(),
                         [this](const QString &path, qint64, ItemOutcome outcome, const QString &reason) {
                             clientItems.ended(path, outcome, reason);
                         });
    }
    void TearDown() override
    {
        client.reset();
        server.stop();
        extension::HashCache::shared().clear();
    }
    bool connects()
    {
        client->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        return waitUntil([&] { return recorder.has("connected") || recorder.has("connectFailed"); }, 20s) &&
               recorder.has("connected");
    }
    // A connection of this test's own that speaks the protocol of two Tolvanes line by line.
    std::unique_ptr<Connection> tolvanePeer()
    {
        const std::atomic<bool> cancelled{false};
        std::unique_ptr<Connection> peer =
            connector.wrap(dial("127.0.0.1", server.port()), "127.0.0.1", server.port(), cancelled);
        peer->setWaitLimit(60s);
        EXPECT_TRUE(peer->speaksExtension());
        return peer;
    }

    TempDir keys, serverDown, clientDown, home, source;
    TlsIdentity identity = TlsIdentity::loadOrCreate(keys.path());
    TcpServer server;
    Items serverItems, clientItems;
    std::atomic<int> closes{0};
    TlsConnector connector{KnownServers(home.file("known-servers"))};
    std::unique_ptr<TcpClient> client = std::make_unique<TcpClient>();
    Recorder recorder{*client};
};

// A tree with nested folders, an empty one, binary files and their times arrives as it is; sent again
// unchanged every file is skipped and hardly a byte of it goes.
TEST_F(FolderLoop, ATreeArrivesWithItsTimesAndAgainIsSkipped)
{
    const QString root = source.path() + "tree";
    QDir().mkpath(root + "/a/b/c");
    QDir().mkpath(root + "/empty");
    QDir().mkpath(root + QStringLiteral("/한글 폴더"));
    struct File
    {
        const char *path;
        qsizetype size;
    };
    const File files[] = {
        {"top.bin", 200 * 1024},    {"a/one.bin", 64 * 1024}, {"a/b/two.bin", 1024 * 1024 + 7},
        {"a/b/c/deep.bin", 100000}, {"a/zero.bin", 0},        {"한글 폴더/파일.txt", 50000}};
    qint64 total = 0;
    quint32 seed = 1;
    for (const File &f : files) {
        QFile out(root + "/" + QString::fromUtf8(f.path));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(randomBytes(f.size, seed++));
        out.close();
        setTime(out.fileName(), 1600000000 + seed * 1000);
        total += f.size;
    }
    for (const char *folder : {"a/b/c", "a/b", "a", "empty", "한글 폴더", ""})
        setTime(root + (*folder ? "/" + QString::fromUtf8(folder) : QString()), 1500000000);

    ASSERT_TRUE(connects());
    ASSERT_TRUE(client->uploadFolder(root));
    ASSERT_TRUE(recorder.waitFor("uploadFinished", 60s)) << recorder.lastUploadError;
    EXPECT_EQ(recorder.lastUploadError, "");
    const auto sent = treeOf(root);
    EXPECT_EQ(treeOf(serverDown.path() + "tree"), sent);
    EXPECT_EQ(timeOf(serverDown.path() + "tree"), timeOf(root));
    EXPECT_EQ(serverItems.of("a/b/two.bin"), "done");
    EXPECT_EQ(serverItems.of("empty"), "done");
    EXPECT_EQ(clientItems.of("a/b/c/deep.bin"), "done");
    // Nothing half-written is left anywhere.
    for (const auto &[path, entry] : treeOf(serverDown.path() + "tree"))
        EXPECT_FALSE(path.endsWith(".part") || path.contains(".tolvane-")) << path.toStdString();

    recorder.clear();
    clientItems.clear();
    serverItems.clear();
    const qint64 before = client->counts().bytesOut;
    ASSERT_TRUE(client->uploadFolder(root));
    ASSERT_TRUE(recorder.waitFor("uploadFinished", 60s));
    EXPECT_EQ(recorder.lastUploadError, "");
    EXPECT_EQ(clientItems.count("skipped"), 5); // every file but the empty one
    EXPECT_EQ(serverItems.count("skipped"), 5);
    EXPECT_EQ(serverItems.count("failed"), 0);
    EXPECT_LT(client->counts().bytesOut - before, total / 100);
    EXPECT_EQ(treeOf(serverDown.path() + "tree"), sent);
}

// A file that differs from the one the receiver holds goes again, whole, and takes its place; a part of
// an earlier try is gone on from.
TEST_F(FolderLoop, AChangedFileGoesAgainAndAPartIsGoneOnFrom)
{
    const QString root = source.path() + "t";
    QDir().mkpath(root);
    const QByteArray body = randomBytes(3 * 1024 * 1024, 5);
    QFile f(root + "/big.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
    f.close();
    QFile g(root + "/changed.bin");
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write(randomBytes(4096, 6));
    g.close();
    QDir().mkpath(serverDown.path() + "t");
    serverDown.write("t/big.bin.part", body.left(2 * 1024 * 1024));
    serverDown.write("t/changed.bin", randomBytes(4096, 7));

    ASSERT_TRUE(connects());
    const qint64 before = client->counts().bytesOut;
    ASSERT_TRUE(client->uploadFolder(root));
    ASSERT_TRUE(recorder.waitFor("uploadFinished", 60s));
    EXPECT_EQ(recorder.lastUploadError, "");
    EXPECT_EQ(serverDown.read("t/big.bin"), body);
    EXPECT_EQ(serverDown.read("t/changed.bin"), randomBytes(4096, 6));
    EXPECT_FALSE(serverDown.exists("t/big.bin.part"));
    // The part's two MiB did not go again.
    EXPECT_LT(client->counts().bytesOut - before, 1024 * 1024 + 64 * 1024);
}

// A folder goes only between two Tolvanes: to a peer of the plain protocol it is refused before a byte.
TEST_F(FolderLoop, IsRefusedToAPeerOfThePlainProtocol)
{
    connector.setExtension(false);
    QDir().mkpath(source.path() + "x");
    source.write("x/f", "data");
    ASSERT_TRUE(connects());
    const qint64 before = client->counts().bytesOut;
    EXPECT_THROW(client->uploadFolder(source.path() + "x"), ProtocolError);
    clienttest::settle();
    EXPECT_EQ(client->counts().bytesOut, before);
    EXPECT_FALSE(serverDown.exists("x"));
    EXPECT_FALSE(client->uploadFolder(source.path() + "x/f")); // no folder
    EXPECT_THROW(client->requestFolder("x"), ProtocolError);

    // Nor does the operator's push of one reach it.
    PushOutcome pushed(server);
    ASSERT_TRUE(waitUntil([&] { return !server.peerAddresses().isEmpty(); }, 10s));
    server.pushFolder(source.path() + "x", std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return pushed.done(); }, 10s));
    EXPECT_NE(pushed.error(), "");
    clienttest::settle();
    EXPECT_FALSE(clientDown.exists("x"));
}

// The operator's push of a folder is fetched by a Tolvane as its tree, with the chat the server sends
// meanwhile shown as ever, wherever it falls between the tree's messages.
TEST_F(FolderLoop, APushedFolderIsFetchedAsItsTreeWithChatBetween)
{
    const QString root = source.path() + "pushed";
    QDir().mkpath(root + "/n/m");
    QDir().mkpath(root + "/e");
    for (int i = 0; i < 40; ++i)
        source.write(QStringLiteral("pushed/n/f%1.bin").arg(i), randomBytes(20000 + i, 100 + i));
    source.write("pushed/n/m/deep.txt", "deep");
    QString finished = "none";
    QObject::connect(client.get(), &TcpClient::folderFinished, client.get(),
                     [&](const QString &, const QString &error) { finished = error; });
    PushOutcome pushed(server);
    ASSERT_TRUE(connects());
    ASSERT_TRUE(waitUntil([&] { return !server.peerAddresses().isEmpty(); }, 10s));
    // Once the tree is under way: the chat goes in between its messages.
    bool chatted = false;
    QObject::connect(client.get(), &TcpClient::itemStarted, client.get(), [&](const QString &, qint64) {
        if (std::exchange(chatted, true))
            return;
        for (int i = 0; i < 20; ++i)
            server.sendChat(QStringLiteral("op ＞ line %1").arg(i), std::nullopt);
    });
    server.pushFolder(root, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return finished != "none" && pushed.done(); }, 60s));
    EXPECT_EQ(finished, "");
    EXPECT_EQ(pushed.error(), "");
    EXPECT_EQ(treeOf(clientDown.path() + "pushed"), treeOf(root));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(recorder.waitFor(QStringLiteral("line op ＞ line %1").arg(i).toStdString(), 10s)) << i;
}

// A folder of the server's download folder asked for comes into the client's as its tree; asked again
// unchanged, every file is skipped; a folder that is not there, or outside, is refused with its reason.
TEST_F(FolderLoop, AFolderAskedForComesBackAsItsTree)
{
    QString finished, finishError;
    int finishes = 0;
    QObject::connect(client.get(), &TcpClient::folderFinished, client.get(),
                     [&](const QString &name, const QString &error) {
                         finished = name;
                         finishError = error;
                         ++finishes;
                     });
    const QString root = serverDown.path() + "shared";
    QDir().mkpath(root + "/x/y");
    QDir().mkpath(root + "/empty");
    serverDown.write("shared/x/y/a.bin", randomBytes(300000, 9));
    serverDown.write("shared/b.txt", "bee");
    setTime(root + "/b.txt", 1400000000);
    setTime(root + "/x", 1300000000);
    ASSERT_TRUE(connects());
    client->requestFolder("shared");
    ASSERT_TRUE(waitUntil([&] { return finishes == 1; }, 60s));
    EXPECT_EQ(finished, "shared");
    EXPECT_EQ(finishError, "");
    EXPECT_EQ(treeOf(clientDown.path() + "shared"), treeOf(root));
    EXPECT_EQ(clientItems.of("x/y/a.bin"), "done");
    EXPECT_EQ(serverItems.of("x/y/a.bin"), "done");

    clientItems.clear();
    const qint64 before = client->counts().bytesIn;
    client->requestFolder("shared");
    ASSERT_TRUE(waitUntil([&] { return finishes == 2; }, 60s));
    EXPECT_EQ(finishError, "");
    EXPECT_EQ(clientItems.count("skipped"), 2);
    EXPECT_LT(client->counts().bytesIn - before, 300000 / 100);

    for (const char *missing : {"no such folder", "../", "shared/b.txt"}) {
        client->requestFolder(missing);
        const int expected = finishes + 1;
        ASSERT_TRUE(waitUntil([&] { return finishes == expected; }, 30s)) << missing;
        EXPECT_NE(finishError, "") << missing;
    }
    client->sendChat("still");
    EXPECT_TRUE(recorder.waitFor("line 127.0.0.1still", 10s));
}

struct HostileEntry
{
    const char *label;
    QByteArray path; // as the wire carries it (CP949)
    const char *reason;
};

class HostileTree : public FolderLoop
{
protected:
    // Sends the head of a tree named name and expects it taken.
    void begin(Connection &peer, const QByteArray &name)
    {
        peer.WriteLines({extension::CmdSendFolder, name, "0"});
        ASSERT_EQ(peer.ReadLine(), extension::CmdTreeGo);
    }
    // Sends a file entry of body and answers its offer; returns the answer after the digest ("" when
    // the entry was refused at once, with refusal set).
    QByteArray sendFile(Connection &peer, const QByteArray &path, const QByteArray &body,
                        QByteArray *refusal = nullptr)
    {
        peer.WriteLines({extension::CmdTreeFile, path, QByteArray::number(body.size()), "1000000000"});
        const QByteArray answer = peer.ReadLine();
        if (!extension::parseOffer(answer)) {
            if (refusal)
                *refusal = answer;
            return QByteArray();
        }
        peer.writeFramed("0\r\n" + body + Sha256::hexOf(body) + "\r\n");
        return peer.ReadLine();
    }
};

// Each hostile name refuses that entry alone, with a line, and the rest of the tree goes on; nothing is
// written outside the download folder and no link is followed.
TEST_F(HostileTree, BadNamesAreRefusedOneByOneAndTheRestGoesOn)
{
    TempDir outside;
    QDir().mkpath(serverDown.path() + "h");
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(),
                        QFile::encodeName(serverDown.path() + "h/link").constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside.file("target")).constData(),
                        QFile::encodeName(serverDown.path() + "h/filelink").constData()),
              0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(serverDown.path() + "h/fifo").constData(), 0600), 0);
    QByteArray deep;
    for (int i = 0; i < 8000; ++i)
        deep += "d/";
    deep += "x";
    QByteArray deep65;
    for (int i = 0; i < 65; ++i)
        deep65 += "d/";
    deep65 += "x";
    const HostileEntry entries[] = {
        {"dot dot", "../escape", "허용되지 않는 이름"},
        {"dot dot inside", "a/../../escape", "허용되지 않는 이름"},
        {"absolute", "/tmp/escape", "절대 경로"},
        {"empty", "", "허용되지 않는 이름"},
        {"empty name", "a//b", "허용되지 않는 이름"},
        {"dot", "./x", "허용되지 않는 이름"},
        {"NUL", QByteArray("a\0b", 3), "허용되지 않는 이름"},
        {"control", "a\x01b", "허용되지 않는 이름"},
        {"backslash", "..\\escape", "허용되지 않는 이름"},
        {"too long", QByteArray(300, 'n'), "이름이 너무 김"},
        {"depth 65", deep65, "너무 깊음"},
        {"depth 8000", deep, "너무 깊음"},
        {"through a link", "link/x", "링크이거나 특수 파일"},
        {"a link", "filelink", "링크이거나 특수 파일"},
        {"a FIFO", "fifo", "링크이거나 특수 파일"},
        {"case twin", "Good.bin", "대소문자나 정규화만 다른 항목이 이미 있음"},
    };
    std::unique_ptr<Connection> peer = tolvanePeer();
    begin(*peer, "h");
    EXPECT_EQ(sendFile(*peer, "good.bin", "first"), extension::CmdTreeStored);
    for (const HostileEntry &entry : entries) {
        if (!*entry.reason)
            continue;
        QByteArray refusal;
        EXPECT_EQ(sendFile(*peer, entry.path, "evil", &refusal), QByteArray()) << entry.label;
        EXPECT_EQ(extension::parseReason(refusal, extension::CmdNotTaken), QString::fromUtf8(entry.reason))
            << entry.label;
    }
    // Case beyond ASCII: Greek capital and small omega are one name to a file system that folds case.
    EXPECT_EQ(sendFile(*peer, wire::encode(QStringLiteral("Ω.txt")), "one"), extension::CmdTreeStored);
    QByteArray refusal;
    sendFile(*peer, wire::encode(QStringLiteral("ω.txt")), "two", &refusal);
    EXPECT_TRUE(extension::parseReason(refusal, extension::CmdNotTaken)) << refusal.toStdString();
    EXPECT_EQ(sendFile(*peer, "sub/after.bin", "still goes"), extension::CmdTreeStored);
    peer->WriteLine(extension::CmdTreeEnd);
    const auto counts = extension::parseDone(peer->ReadLine());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->done, 3);

    EXPECT_EQ(serverDown.read("h/good.bin"), "first");
    EXPECT_EQ(serverDown.read("h/sub/after.bin"), "still goes");
    EXPECT_EQ(serverDown.read(QStringLiteral("h/Ω.txt")), "one");
    EXPECT_FALSE(serverDown.exists(QStringLiteral("h/ω.txt")));
    EXPECT_TRUE(outside.entries().isEmpty()) << outside.entries().join(' ').toStdString();
    EXPECT_TRUE(QFileInfo(serverDown.path() + "h/link").isSymLink());
    EXPECT_FALSE(QFile::exists(serverDown.path() + "../escape"));
    EXPECT_FALSE(QFile::exists("/tmp/escape"));
    for (const auto &[path, entry] : treeOf(serverDown.path() + "h"))
        EXPECT_FALSE(path.endsWith(".part") || path.contains(".tolvane-")) << path.toStdString();
    // The peer, and the server, go on.
    peer->WriteLine("still here");
    ASSERT_TRUE(connects());
}

// A line break in a name breaks the entry's lines: the stream can't be trusted and the peer goes, with
// nothing stored under a broken name; the server serves the others.
TEST_F(HostileTree, ALineBreakInANameEndsThatPeerAlone)
{
    std::unique_ptr<Connection> peer = tolvanePeer();
    begin(*peer, "lb");
    peer->WriteLines({extension::CmdTreeFile, "a\r\nb", "4", "0"});
    EXPECT_TRUE(waitUntil([&] { return closes.load() > 0; }, 20s));
    EXPECT_TRUE(QDir(serverDown.path() + "lb")
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
    ASSERT_TRUE(connects());
    client->sendChat("x");
    EXPECT_TRUE(recorder.waitFor("line 127.0.0.1x", 10s));
}

// A tree of 0-byte entries is taken up to its bound and ends there; the server goes on.
TEST_F(HostileTree, EntriesPastTheBoundEndTheTree)
{
    std::unique_ptr<Connection> peer = tolvanePeer();
    begin(*peer, "many");
    // Written all at once, read as they come: the server answers each in turn.
    std::thread writer([&] {
        try {
            QByteArray batch;
            const QByteArray empty = "0\r\n" + Sha256::hexOf("") + "\r\n";
            for (int i = 0; i <= extension::MaxTreeEntries; ++i) {
                batch += extension::CmdTreeFile + "\r\n" + QByteArray::number(i) + "\r\n0\r\n0\r\n" + empty;
                if (batch.size() > 256 * 1024) {
                    peer->writeFramed(batch);
                    batch.clear();
                }
            }
            peer->writeFramed(batch);
        } catch (const std::exception &) {
            // The server may end the connection before the last of them.
        }
    });
    int stored = 0;
    try {
        for (;;) {
            const QByteArray line = peer->ReadLine();
            stored += line == extension::CmdTreeStored;
        }
    } catch (const std::exception &) {
    }
    writer.join();
    EXPECT_EQ(stored, extension::MaxTreeEntries);
    EXPECT_TRUE(serverDown.exists("many/99999"));
    EXPECT_FALSE(serverDown.exists("many/100000"));
    ASSERT_TRUE(connects());
}

} // namespace
