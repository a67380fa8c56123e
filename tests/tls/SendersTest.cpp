// Who sends, between two Tolvanes: each side's own key, the server's known senders, and the policy
// that takes, refuses or asks about a sender whose key it does not know.
#include "client/ClientFixture.h"
#include "protocol/Connection.h"
#include "protocol/FolderTree.h"
#include "server/TcpServer.h"
#include "session/ClientSession.h"
#include "session/ServerSession.h"
#include "support/TempDir.h"
#include "tls/KnownSenders.h"
#include "tls/TlsConnector.h"
#include "tls/TlsError.h"
#include "tls/TlsIdentity.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>

using namespace tolvane;
using namespace tolvane::tls;
using clienttest::Recorder;
using clienttest::waitUntil;

namespace {

// Checks the list of known senders and the client's own key by themselves, then runs real
// transfers over loopback to see how a server treats a sender under each policy. The fixture
// builds a server session and a client session, connects them, and notes under a mutex what the
// server's signals report. Each table row sets the policy, whether the client's key is listed
// beforehand and how a question is answered. One test body then sends chat, files and folders in
// both directions and compares the outcome with the row.
TEST(KnownSenders, AreListedAddedRenamedAndForgotten)
{
    TempDir home;
    KnownSenders senders(home.file("known-senders"));
    // 64 hex digits are the 32 bytes of a SHA-256. One key is written bare in lower case, the
    // other with a prefix in upper case, so the checks below cover both spellings.
    const QString a = QString(64, QLatin1Char('a')),
                  b = QStringLiteral("SHA256:") + QString(64, QLatin1Char('B'));
    EXPECT_FALSE(senders.isKnown(a));
    senders.add(a, QStringLiteral("민수의 노트북"));
    senders.add(b);
    EXPECT_TRUE(senders.isKnown(a.toUpper()));
    EXPECT_TRUE(senders.isKnown(*parseFingerprint(b)));
    EXPECT_EQ(senders.nameOf(a), QStringLiteral("민수의 노트북"));
    // Adding a key that is already listed renames its entry, so the list stays at 2, and the line
    // break in the name is kept as a space.
    senders.add(a, QStringLiteral("renamed\nline"));
    ASSERT_EQ(senders.list().size(), 2);
    EXPECT_EQ(senders.nameOf(a), QStringLiteral("renamed line"));
    // Zeroed first, so that a failed stat leaves mode 0 and the check below fails. The 0777 mask
    // drops the file type bits.
    struct stat st = {};
    ::stat(QFile::encodeName(senders.file()).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(senders.add("not a fingerprint"), TlsError);
    // An entry can be forgotten by its name or by its fingerprint, and the result is the number
    // removed.
    EXPECT_EQ(senders.forget(QStringLiteral("renamed line")), 1);
    EXPECT_EQ(senders.forget(b), 1);
    EXPECT_TRUE(senders.list().isEmpty());
}

TEST(ClientIdentity, IsMadeOnceBesideTheServersAndIsItsOwn)
{
    TempDir folder;
    const TlsIdentity server = TlsIdentity::loadOrCreate(folder.path());
    const TlsIdentity client = TlsIdentity::loadOrCreate(folder.path(), TlsIdentity::Role::Client);
    EXPECT_NE(client.fingerprint(), server.fingerprint());
    // Loading the same role again must give the same fingerprint, which shows the pair was read
    // back and not made anew.
    EXPECT_EQ(TlsIdentity::loadOrCreate(folder.path(), TlsIdentity::Role::Client).fingerprint(),
              client.fingerprint());
    EXPECT_TRUE(folder.exists("tls-client-key.pem"));
    EXPECT_TRUE(folder.exists("tls-client-cert.pem"));
}

// None leaves a question unanswered; it stands in the rows where no question should come at all.
enum class Answer { None, Take, Refuse, Always };

struct PolicyCase
{
    const char *name;
    TcpServer::SenderPolicy policy;
    bool known;    // the client's key is in known-senders before it sends
    Answer answer; // the operator's answer when asked
    // Holds for all four transfers of the test: file and folder, sent and asked for.
    bool taken;
};

class SenderPolicy : public testing::TestWithParam<PolicyCase>
{
protected:
    static void SetUpTestSuite() { clienttest::ensureApplication(); }
    void SetUp() override
    {
        // The senders, the policy and both handlers are in place before the server starts, so the
        // first connection already meets them.
        serverSession.setKnownSenders(KnownSenders(home.file("known-senders")));
        server.setDownPath(serverDown.path());
        server.setSenderPolicy(GetParam().policy);
        // Told on the server's own threads, straight away: nothing of the server's is queued to this one.
        const auto direct = Qt::DirectConnection;
        QObject::connect(
            &server, &TcpServer::senderIdentified, &server,
            [this](const QString &, const QString &fingerprint, bool known) {
                std::lock_guard<std::mutex> lock(mutex);
                identified = fingerprint;
                identifiedKnown = known;
            },
            direct);
        QObject::connect(
            &server, &TcpServer::senderAsked, &server,
            [this](quint64 question, const QString &, const QString &fingerprint) {
                {
                    // Held only for the two fields and released before answering: the mutex isn't
                    // recursive, so a handler run from within the answer would otherwise block on
                    // it.
                    std::lock_guard<std::mutex> lock(mutex);
                    ++asked;
                    askedFingerprint = fingerprint;
                }
                switch (GetParam().answer) {
                case Answer::None:
                    break;
                case Answer::Take:
                    server.answerSender(question, TcpServer::SenderAnswer::Take);
                    break;
                case Answer::Refuse:
                    server.answerSender(question, TcpServer::SenderAnswer::Refuse);
                    break;
                case Answer::Always:
                    server.answerSender(question, TcpServer::SenderAnswer::AlwaysTake);
                    break;
                }
            },
            direct);
        // Port 0 lets the system pick a free port, which the client then reads from server.port().
        serverSession.start(0, TlsIdentity::loadOrCreate(keys.path()));
        clientSession.setIdentityFolder(clientKeys.path());
        clientSession.setEncrypted(true);
        // The list of known servers starts empty, so without this the client would refuse the
        // server as one not seen before.
        clientSession.trust().setTrustNew(true);
        clientSession.trust().knownServers() = KnownServers(home.file("known-servers"));
        client.setDownPath(clientDown.path());
        // The fingerprint depends on the identity folder set above, and the key must be listed
        // before the client connects to count as known.
        if (GetParam().known)
            serverSession.senders().add(clientSession.identityFingerprint(), QStringLiteral("client"));
        client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ASSERT_TRUE(recorder.waitFor("connected", 20s));
    }
    // The handlers use the mutex and the fields below it, which are destroyed before the server
    // is, so the server is stopped while they still exist.
    void TearDown() override { serverSession.stop(); }
    // True once an upload ended either way, false only after 30 s without an end; the caller
    // checks which it was. Clear the recorder between uploads, or the earlier event ends the wait
    // at once.
    bool uploadEnds()
    {
        return waitUntil(
            [&] { return recorder.has("uploadFinished") || recorder.has("uploadFinished error"); }, 30s);
    }

    TempDir keys, clientKeys, serverDown, clientDown, home, source;
    QObject context;
    TcpServer server;
    ServerSession serverSession{server};
    TcpClient client;
    ClientSession clientSession{client};
    Recorder recorder{client};
    // This mutex guards what the server's threads tell, below it.
    std::mutex mutex;
    QString identified, askedFingerprint;
    bool identifiedKnown = false;
    int asked = 0;
    QString fingerprint()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Builds a deep copy: a plain return would share its data with the string the server's
        // threads write.
        return QString(identified.unicode(), identified.size());
    }
    int askedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }
};

// An upload, a request and a folder from a sender whose key is not known: taken under "any", refused at
// once under "known" (the client's job fails with the reason, the connection and its chat go on),
// asked about under "ask" and done as answered; "always" remembers the key. Chat is never asked about.
TEST_P(SenderPolicy, TakesRefusesOrAsksAsTheOperatorChose)
{
    const PolicyCase &c = GetParam();
    // The client can be connected before the server has told who it is, so this waits for the
    // signal.
    ASSERT_TRUE(waitUntil([&] { return !fingerprint().isEmpty(); }, 10s));
    const QString identified = fingerprint();
    EXPECT_EQ(identified, clientSession.identityFingerprint());
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(identifiedKnown, c.known);
    }

    client.sendChat(QStringLiteral("chat ＞ 안녕"));
    ASSERT_TRUE(recorder.waitFor("line 127.0.0.1chat ＞ 안녕", 10s));

    ASSERT_TRUE(client.upload(source.write("up.bin", "an upload")));
    ASSERT_TRUE(uploadEnds());
    EXPECT_EQ(serverDown.read("up.bin") == "an upload", c.taken) << recorder.lastUploadError;
    if (!c.taken)
        EXPECT_NE(recorder.lastUploadError.find(c.policy == TcpServer::SenderPolicy::Known
                                                    ? "보낸 쪽의 키를 모릅니다"
                                                    : "받는 쪽이 거절했습니다"),
                  std::string::npos)
            << recorder.lastUploadError;

    // After one answer the connection's other transfers go the same way without asking again (taken),
    // or are asked about again (refused).
    const int askedBefore = askedCount();
    recorder.clear();
    serverDown.write("down.bin", "a request");
    client.requestFile(QStringLiteral("down.bin"));
    ASSERT_TRUE(recorder.waitFor("deliveryFinished", 30s));
    // A refused delivery finishes too, so the wait above ends in both cases and only the recorded
    // text tells them apart.
    EXPECT_EQ(recorder.deliveries,
              clienttest::Events{std::string("down.bin ") + (c.taken ? "stored" : "not stored")});
    // Answered Refuse, the upload asks once and this request makes it 2; answered Take, the count
    // stays at 1; with a known key it stays at 0.
    if (c.policy == TcpServer::SenderPolicy::Ask)
        EXPECT_EQ(askedCount(), c.taken ? askedBefore : askedBefore + 1);

    recorder.clear();
    QDir().mkpath(source.path() + "tree/sub");
    source.write("tree/sub/f.txt", "in a folder");
    ASSERT_TRUE(client.uploadFolder(source.path() + "tree"));
    ASSERT_TRUE(uploadEnds());
    EXPECT_EQ(serverDown.read("tree/sub/f.txt") == "in a folder", c.taken);

    // A folder asked for, the same way.
    QDir().mkpath(serverDown.path() + "offered");
    serverDown.write("offered/o.txt", "offered");
    // An empty error means success, so the start value has to be something else for the wait to
    // notice the end.
    QString folderError = "none";
    // The context object lives in the test's thread, so the lambda runs there and folderError
    // needs no lock.
    QObject::connect(&client, &TcpClient::folderFinished, &context,
                     [&](const QString &, const QString &error) { folderError = error; });
    client.requestFolder("offered");
    ASSERT_TRUE(waitUntil([&] { return folderError != "none"; }, 30s));
    EXPECT_EQ(folderError.isEmpty(), c.taken) << folderError.toStdString();
    EXPECT_EQ(clientDown.read("offered/o.txt") == "offered", c.taken);

    // Still connected, and chat still goes.
    client.sendChat(QStringLiteral("chat ＞ 끝"));
    EXPECT_TRUE(recorder.waitFor("line 127.0.0.1chat ＞ 끝", 10s));
    // Take lets this connection's transfers through but leaves the key unknown; only Always adds
    // it to the list.
    EXPECT_EQ(serverSession.senders().isKnown(identified), c.known || c.answer == Answer::Always);
    // Held to the end of the test, so the fields are read directly: calling askedCount() here
    // would lock the same mutex twice.
    std::lock_guard<std::mutex> lock(mutex);
    if (c.policy == TcpServer::SenderPolicy::Ask && !c.known)
        EXPECT_EQ(askedFingerprint, identified);
    else
        EXPECT_EQ(asked, 0);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Senders, SenderPolicy,
    testing::Values(
        PolicyCase{"AnyTakesAnUnknownSender", TcpServer::SenderPolicy::Any, false, Answer::None, true},
        PolicyCase{"KnownRefusesAnUnknownSender", TcpServer::SenderPolicy::Known, false, Answer::None, false},
        PolicyCase{"KnownTakesAKnownSender", TcpServer::SenderPolicy::Known, true, Answer::None, true},
        PolicyCase{"AskAnsweredTake", TcpServer::SenderPolicy::Ask, false, Answer::Take, true},
        PolicyCase{"AskAnsweredRefuse", TcpServer::SenderPolicy::Ask, false, Answer::Refuse, false},
        PolicyCase{"AskAnsweredAlways", TcpServer::SenderPolicy::Ask, false, Answer::Always, true},
        PolicyCase{"AskTakesAKnownSenderUnasked", TcpServer::SenderPolicy::Ask, true, Answer::None, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
