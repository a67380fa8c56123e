#include "client/ClientFixture.h"
#include "protocol/Connection.h"
#include "protocol/Extension.h"
#include "protocol/WireText.h"
#include "server/PeerLimits.h"
#include "server/TcpServer.h"
#include "support/Dial.h"
#include "support/RawPeer.h"
#include "support/ServerEvents.h"
#include "support/TempDir.h"
#include "tls/KnownServers.h"
#include "tls/TlsConnector.h"
#include "tls/TlsError.h"
#include "tls/TlsIdentity.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::tls;
using clienttest::Recorder;
using clienttest::waitUntil;

namespace {

// The permission bits alone: a regular file's 0100600 comes back as 0600. The struct starts
// zeroed, so a path that can't be read gives 0 and fails a comparison with 0600.
int modeOf(const QString &path)
{
    struct stat info
    {
    };
    ::stat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 0777);
}

// The fixed seed gives the same sequence on each run, so a transfer that fails can be repeated
// with the same data.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// How a child process of together() ended: whether its job returned, and what it returned or threw.
struct ChildEnd
{
    bool ok = false;
    QByteArray said;
};

// Runs job(0) .. job(count - 1) in as many child processes, all at once: each waits at one gate until
// every one has been made. Copies of the program started together, without a display or a network.
std::vector<ChildEnd> together(int count, const std::function<QByteArray(int)> &job)
{
    int gate[2];
    if (::pipe(gate) != 0)
        return {};
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < count; ++i) {
        int out[2];
        if (::pipe(out) != 0)
            break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(out[0]);
            char none;
            while (::read(gate[0], &none, 1) < 0 && errno == EINTR) {
            }
            bool ok = false;
            QByteArray said;
            try {
                said = job(i);
                ok = true;
            } catch (const std::exception &e) {
                said = e.what();
            }
            for (qsizetype done = 0; done < said.size();) {
                const ssize_t n = ::write(out[1], said.constData() + done, size_t(said.size() - done));
                if (n <= 0)
                    break;
                done += n;
            }
            ::_exit(ok ? 0 : 1);
        }
        ::close(out[1]);
        if (pid < 0) {
            ::close(out[0]);
            break;
        }
        children.emplace_back(pid, out[0]);
    }
    ::close(gate[0]);
    // Open the gate: every child's read ends at once.
    ::close(gate[1]);
    std::vector<ChildEnd> ends;
    for (const auto &[pid, out] : children) {
        ChildEnd end;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                end.said.append(buffer, n);
        ::close(out);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        end.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ends.push_back(end);
    }
    EXPECT_EQ(int(ends.size()), count) << "children made";
    return ends;
}

TEST(TlsIdentity, MadeOnceKeptPrivateAndShownAsOpensslShowsIt)
{
    TempDir folder;
    const TlsIdentity made = TlsIdentity::loadOrCreate(folder.file("keys"));
    EXPECT_EQ(modeOf(made.keyFile()), 0600);
    EXPECT_EQ(modeOf(made.certificateFile()), 0600);
    // A restart finds the same certificate, so clients that pinned it still trust it.
    EXPECT_EQ(TlsIdentity::loadOrCreate(folder.file("keys")).fingerprint(), made.fingerprint());

    // openssl's own reading of the file, through a plain popen (the sanitizers' fork handling copes with it).
    const QByteArray command =
        "openssl x509 -noout -fingerprint -sha256 -in '" + QFile::encodeName(made.certificateFile()) + "'";
    FILE *openssl = ::popen(command.constData(), "r");
    ASSERT_NE(openssl, nullptr);
    // One byte is held back from the read, so the text stays zero-terminated. The line expected is
    // far shorter: 32 bytes print as 64 digits and 31 colons, 95 characters after the equals sign.
    char output[256] = {};
    const size_t read = std::fread(output, 1, sizeof output - 1, openssl);
    // A zero status shows that openssl was found and could read the certificate; without this
    // check, a missing tool would look like a wrong fingerprint.
    ASSERT_EQ(::pclose(openssl), 0);
    const QString printed = QString::fromLatin1(output, qsizetype(read)).trimmed();
    // Two separate claims: what follows the equals sign is already in the program's own form, and
    // the parser also accepts the whole line with its label, as a user would paste it.
    EXPECT_EQ(printed.section(QLatin1Char('='), 1), made.fingerprint());
    EXPECT_EQ(parseFingerprint(printed), made.fingerprint());
}

// Both identities are sound in themselves, so the first refusal can come only from pairing one's
// certificate with the other's key. The second covers a certificate file that doesn't exist.
TEST(TlsIdentity, AKeyThatIsNotTheCertificatesIsRefused)
{
    TempDir one, two;
    const TlsIdentity a = TlsIdentity::loadOrCreate(one.path());
    const TlsIdentity b = TlsIdentity::loadOrCreate(two.path());
    EXPECT_THROW(TlsIdentity::load(a.certificateFile(), b.keyFile()), TlsError);
    EXPECT_THROW(TlsIdentity::load(one.file("missing.pem"), a.keyFile()), TlsError);
}

// Servers started together on a folder with no key yet: one of them makes the pair, the others wait
// for it, and every one serves that pair, which is the one kept.
TEST(TlsIdentity, StartsAtOnceAllServeTheOnePairKept)
{
    for (int round = 0; round < 5; ++round) {
        TempDir folder;
        const QString keys = folder.file("keys");
        const std::vector<ChildEnd> ends =
            together(4, [&](int) { return TlsIdentity::loadOrCreate(keys).fingerprint().toLatin1(); });
        TlsIdentity kept;
        ASSERT_NO_THROW(kept = TlsIdentity::load(QDir(keys).filePath("tls-cert.pem"),
                                                 QDir(keys).filePath("tls-key.pem")));
        for (const ChildEnd &end : ends) {
            EXPECT_TRUE(end.ok) << end.said.toStdString();
            EXPECT_EQ(end.said.toStdString(), kept.fingerprint().toStdString());
        }
        // Nothing half-made left beside them.
        EXPECT_EQ(QDir(keys).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString(),
                  "tls-cert.pem tls-key.pem tls-key.pem.lock");
        EXPECT_EQ(modeOf(kept.keyFile()), 0600);
    }
}

// One text a user might type, and whether it should be taken as a SHA-256 fingerprint.
struct FingerprintCase
{
    const char *typed;
    bool valid;
};

// GoogleTest finds this by argument type and names the failing case by its text; otherwise it
// would print the struct's raw bytes.
void PrintTo(const FingerprintCase &c, std::ostream *out)
{
    *out << '"' << c.typed << '"';
}

class FingerprintText : public testing::TestWithParam<FingerprintCase>
{
};

// The form that each valid spelling below must be turned into: upper case, 32 pairs, colons
// between them.
constexpr const char *Canonical =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

TEST_P(FingerprintText, IsReadAsTyped)
{
    const auto parsed = parseFingerprint(QString::fromUtf8(GetParam().typed));
    EXPECT_EQ(parsed.has_value(), GetParam().valid);
    if (GetParam().valid)
        EXPECT_EQ(*parsed, QString::fromLatin1(Canonical));
}

// The valid forms differ in case, colons and label. The refused ones are 62 digits (a byte short),
// 66 digits (a byte long), 64 characters starting with two that aren't hex, and nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Forms, FingerprintText,
    testing::Values(
        FingerprintCase{Canonical, true},
        FingerprintCase{"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", true},
        FingerprintCase{
            "sha256 Fingerprint=AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
            "89:AB:CD:EF:01:23:45:67:89",
            true},
        FingerprintCase{"SHA256:abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", true},
        FingerprintCase{"abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567", false},
        FingerprintCase{"abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345678900", false},
        FingerprintCase{"zzcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", false},
        FingerprintCase{"", false}));

// The short fingerprints work because the store keeps the text as given and doesn't check its
// form. The name example.org2 is there to catch a match by bare prefix.
TEST(KnownServers, RemembersPerHostAndPortAndForgets)
{
    TempDir folder;
    KnownServers known(folder.file("known-servers"));
    EXPECT_FALSE(known.fingerprint("example.org", 2717));
    known.remember("example.org", 2717, "AA");
    known.remember("example.org", 2718, "BB");
    known.remember("example.org2", 2717, "CC");
    known.remember("::1", 2717, "DD");
    known.remember("example.org", 2717, "EE"); // replaces
    EXPECT_EQ(modeOf(known.file()), 0600);
    EXPECT_EQ(known.fingerprint("EXAMPLE.org", 2717), QString("EE"));
    EXPECT_EQ(known.fingerprint("::1", 2717), QString("DD"));
    EXPECT_FALSE(known.fingerprint("example.org", 2719));

    // Forgetting one port must leave 2717 alone. Port 2718 is then put back, so that forgetting
    // the host without a port has two entries to remove, while example.org2 stays.
    EXPECT_EQ(known.forget("example.org", quint16(2718)), 1);
    EXPECT_EQ(known.fingerprint("example.org", 2717), QString("EE"));
    known.remember("example.org", 2718, "BB");
    EXPECT_EQ(known.forget("example.org", std::nullopt), 2);
    EXPECT_FALSE(known.fingerprint("example.org", 2717));
    EXPECT_EQ(known.fingerprint("example.org2", 2717), QString("CC"));
    EXPECT_EQ(known.forget("nowhere", std::nullopt), 0);
}

// Copies of the program trusting servers and forgetting others, all at once: every change is kept.
TEST(KnownServers, CopiesChangingItAtOnceLoseNothing)
{
    constexpr int Copies = 8;
    const auto name = [](const char *kind, int i) { return QStringLiteral("%1%2.lan").arg(kind).arg(i); };
    for (int round = 0; round < 5; ++round) {
        TempDir folder;
        KnownServers known(folder.file("known-servers"));
        for (int i = 0; i < Copies; ++i)
            known.remember(name("old", i), 2717, QStringLiteral("OLD"));
        known.remember("kept.lan", 2717, "KEPT", KnownServers::Source::Ca);
        const std::vector<ChildEnd> ends = together(2 * Copies, [&](int i) {
            KnownServers mine(known.file());
            if (i < Copies)
                mine.remember(name("new", i), 2717, QString::number(i));
            else if (mine.forget(name("old", i - Copies), quint16(2717)) != 1)
                throw TlsError(QStringLiteral("nothing forgotten"));
            return QByteArray();
        });
        for (const ChildEnd &end : ends)
            EXPECT_TRUE(end.ok) << end.said.toStdString();
        for (int i = 0; i < Copies; ++i) {
            EXPECT_EQ(known.fingerprint(name("new", i), 2717).value_or("none").toStdString(),
                      std::to_string(i))
                << "round " << round;
            EXPECT_FALSE(known.fingerprint(name("old", i), 2717)) << "round " << round << " copy " << i;
        }
        const auto kept = known.pin("kept.lan", 2717);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->fingerprint.toStdString(), "KEPT");
        EXPECT_EQ(kept->source, KnownServers::Source::Ca);
        EXPECT_EQ(modeOf(known.file()), 0600);
        // Nothing half-written left beside it.
        EXPECT_EQ(folder.entries().join(' ').toStdString(), "known-servers known-servers.lock");
    }
}

// A TLS server of the program and its client, over loopback, with the server's log recorded.
class TlsLoop : public testing::Test
{
protected:
    static void SetUpTestSuite() { clienttest::ensureApplication(); }

    void SetUp() override
    {
        server.setDownPath(serverDown.path());
        server.setTls(identity.serverContext());
        server.start(0);
        client->setDownPath(clientDown.path());
        client->setConnectionWrapper([this](std::unique_ptr<Connection> made, const QString &host,
                                            quint16 port, const std::atomic<bool> &cancelled) {
            return connector.wrap(std::move(made), host, port, cancelled);
        });
    }
    void TearDown() override
    {
        client.reset();
        server.stop();
    }

    bool serverSaw(const QString &event)
    {
        return waitUntil([&] { return events.all().contains(event); }, 10s);
    }
    // Tries one connection and tells whether it succeeded. The 20 seconds outlast the connector's
    // 15-second handshake limit, so a handshake that times out can still be reported as a failure.
    // The recorder keeps old events, so a test that connects again must clear it first.
    bool connects()
    {
        client->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        return waitUntil([&] { return recorder.has("connected") || recorder.has("connectFailed"); }, 20s) &&
               recorder.has("connected");
    }

    TempDir keys, serverDown, clientDown, home;
    TlsIdentity identity = TlsIdentity::loadOrCreate(keys.path());
    TcpServer server;
    ServerEvents events{server};
    TlsConnector connector{KnownServers(home.file("known-servers"))};
    std::unique_ptr<TcpClient> client = std::make_unique<TcpClient>();
    Recorder recorder{*client};
};

TEST_F(TlsLoop, ChatGoesBothWaysAndTheServerSeesTheRealAddress)
{
    connector.setTrustNew(true);
    ASSERT_TRUE(connects());
    ASSERT_TRUE(serverSaw("open 127.0.0.1"));
    client->sendChat(QStringLiteral("사용자 ＞ 안녕"));
    EXPECT_TRUE(recorder.waitFor("line 127.0.0.1사용자 ＞ 안녕", 10s));
    EXPECT_TRUE(serverSaw("log 127.0.0.1사용자 ＞ 안녕"));
    // Trusted on first use, and remembered for the next time.
    EXPECT_EQ(connector.knownServers().fingerprint("127.0.0.1", server.port()), identity.fingerprint());
    client->disconnectFromHost();
    EXPECT_TRUE(serverSaw("close 127.0.0.1"));
}

TEST_F(TlsLoop, UploadAndDownloadAreByteIdentical)
{
    connector.setExpectedFingerprint(identity.fingerprint());
    ASSERT_TRUE(connects());
    // Larger than every buffer on the way, and not a multiple of a record.
    const QByteArray body = randomBytes(5 * 1024 * 1024 + 4321);
    TempDir source;
    ASSERT_TRUE(client->upload(source.write("up.bin", body)));
    ASSERT_TRUE(recorder.waitFor("uploadFinished", 60s));
    // The client's uploadFinished tells of its own side, so the file is read only after the server
    // has logged that it has it.
    ASSERT_TRUE(serverSaw("log :파일 받기 완료!"));
    EXPECT_EQ(serverDown.read("up.bin"), body);

    // This size is 1,048,577 bytes: 64 full TLS records of 16,384 bytes and one byte more, so a
    // lost tail would show.
    serverDown.write("down.bin", body.right(1024 * 1024 + 1));
    client->requestFile(serverDown.file("down.bin"));
    ASSERT_TRUE(recorder.waitFor("deliveryFinished", 60s));
    EXPECT_EQ(clientDown.read("down.bin"), body.right(1024 * 1024 + 1));
}

TEST_F(TlsLoop, AServerNotSeenBeforeIsRefusedUnlessTrusted)
{
    // The fixture's store starts empty and the certificate is self-made, so with no trust set the
    // connector has nothing to go by.
    EXPECT_FALSE(connects());
    const TlsConnector::Refusal refusal = connector.lastRefusal();
    EXPECT_EQ(refusal.kind, TlsConnector::Refusal::Kind::Unknown);
    EXPECT_EQ(refusal.fingerprint, identity.fingerprint());
    EXPECT_FALSE(connector.knownServers().fingerprint("127.0.0.1", server.port()));

    // A fingerprint given that isn't the server's refuses too.
    recorder.clear();
    // Swaps the first pair for one that is sure to differ: 00 normally, 11 when the fingerprint
    // already starts with 00.
    const QString other =
        QString(identity.fingerprint()).replace(0, 2, identity.fingerprint().startsWith("00") ? "11" : "00");
    connector.setExpectedFingerprint(other);
    EXPECT_FALSE(connects());
    // The connectFailed left from the last attempt would otherwise end the next wait early.
    recorder.clear();
    connector.setExpectedFingerprint(identity.fingerprint());
    EXPECT_TRUE(connects());
}

TEST_F(TlsLoop, AChangedFingerprintIsRefusedBeforeAnythingIsSent)
{
    TempDir elsewhere;
    // Another identity's fingerprint is stored under this server's address, as if the server had
    // since changed its certificate.
    connector.knownServers().remember("127.0.0.1", server.port(),
                                      TlsIdentity::loadOrCreate(elsewhere.path()).fingerprint());
    connector.setTrustNew(true); // even so
    EXPECT_FALSE(connects());
    const TlsConnector::Refusal refusal = connector.lastRefusal();
    EXPECT_EQ(refusal.kind, TlsConnector::Refusal::Kind::Changed);
    EXPECT_EQ(refusal.fingerprint, identity.fingerprint());
    client->sendChat(QStringLiteral("사용자 ＞ secret"));
    // The server saw the connection come and go, and not a line on it.
    ASSERT_TRUE(serverSaw("close 127.0.0.1"));
    for (const QString &event : events.all())
        EXPECT_FALSE(event.startsWith("log ")) << event.toStdString();
    // Still the old one remembered: only the user forgets it.
    EXPECT_NE(connector.knownServers().fingerprint("127.0.0.1", server.port()), identity.fingerprint());
}

TEST_F(TlsLoop, APlainPeerIsNeverServed)
{
    // The bytes of "hello" don't form a TLS record, so the handshake fails. The peer must see its
    // connection closed, and the server must not report it as opened.
    RawPeer plain = RawPeer::connect(server.port());
    plain.sendLine("hello");
    EXPECT_TRUE(plain.waitClosed(10s));
    EXPECT_TRUE(serverSaw("refused 127.0.0.1 TLS 연결 실패"));
    EXPECT_FALSE(events.all().contains("open 127.0.0.1"));
}

TEST_F(TlsLoop, AStopEndsConnectionsStillInTheirHandshake)
{
    RawPeer silent = RawPeer::connect(server.port());
    connector.setTrustNew(true);
    ASSERT_TRUE(connects());
    ASSERT_TRUE(serverSaw("handshake 127.0.0.1"));
    server.stop();
    EXPECT_TRUE(silent.waitClosed(10s));
    // Ended by the stop, not refused as a failed handshake.
    EXPECT_FALSE(events.all().contains("refused 127.0.0.1 TLS 연결 실패"));
    EXPECT_TRUE(recorder.waitFor("status Disconnected", 10s));
}

// The loop's server, with peers of this test's own that speak the protocol of two Tolvanes line by line.
class TolvanePeers : public TlsLoop
{
protected:
    void TearDown() override
    {
        TlsLoop::TearDown();
        extension::setHashTurns(extension::DefaultHashTurns, extension::DefaultTurnWait);
    }
    std::unique_ptr<Connection> tolvanePeer()
    {
        connector.setTrustNew(true);
        const std::atomic<bool> cancelled{false};
        std::unique_ptr<Connection> peer =
            connector.wrap(dial("127.0.0.1", server.port()), "127.0.0.1", server.port(), cancelled);
        peer->setWaitLimit(60s);
        EXPECT_TRUE(peer->speaksExtension());
        return peer;
    }
};

class HashForAPeer : public TolvanePeers, public testing::WithParamInterface<bool>
{
};

// What the server hashes for a peer (the beginning of a file it asks for, with its offer; the part of an
// upload it announces) ends when the peer leaves: a request or an upload head next to a file of a
// terabyte, closed at once, ends its connection at once, not once a terabyte has been hashed.
TEST_P(HashForAPeer, EndsWhenThePeerLeaves)
{
    const bool upload = GetParam();
    constexpr qint64 Huge = qint64(1) << 40;
    QFile file(serverDown.file(upload ? "huge.bin.part" : "huge.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(Huge));
    file.close();
    {
        std::unique_ptr<Connection> peer = tolvanePeer();
        if (upload)
            peer->WriteLines({wire::CmdSendFile, "huge.bin", QByteArray::number(Huge + 1)});
        else
            peer->WriteLines({wire::CmdRecvFile, wire::encode(serverDown.file("huge.bin")),
                              extension::offerLine({Huge, Sha256().hex()})});
    }
    EXPECT_TRUE(waitUntil([&] { return events.all().contains("close 127.0.0.1"); }, 120s));
}

INSTANTIATE_TEST_SUITE_P(TlsLoop, HashForAPeer, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Upload" : "Request"; });

class HashTurns : public TolvanePeers, public testing::WithParamInterface<bool>
{
};

// Hashing for peers takes one of a few turns that all of them share: while every turn is taken, a peer's
// offer or the check of its offer waits no longer than the turn wait and does without (the transfer
// starts from 0, whole and checked all the same); with a turn free it goes on from the part.
TEST_P(HashTurns, AreSharedByAllPeersAndTheirWaitIsBounded)
{
    const bool upload = GetParam();
    const QByteArray body = randomBytes(3 * 1024 * 1024);
    constexpr qint64 Held = 1024 * 1024;
    extension::setHashTurns(1, 200ms);
    std::unique_ptr<Connection> peer = tolvanePeer();
    // Where the transfer of a file whose first Held bytes both sides have goes on from.
    const auto transfer = [&]() -> qint64 {
        if (upload) {
            serverDown.write("f.bin.part", body.left(Held));
            peer->WriteLines({wire::CmdSendFile, "f.bin", QByteArray::number(body.size())});
            const std::optional<extension::Offer> offer = extension::parseOffer(peer->ReadLine());
            if (!offer)
                return -1;
            const qint64 from = offer->digest == Sha256::hexOf(body.left(offer->offset)) ? offer->offset : 0;
            const int done = int(events.logs().count(":파일 받기 완료!"));
            peer->writeFramed(QByteArray::number(from) + "\r\n" + body.mid(from) + Sha256::hexOf(body) +
                              "\r\n");
            EXPECT_TRUE(waitUntil([&] { return events.logs().count(":파일 받기 완료!") > done; }, 60s));
            EXPECT_EQ(serverDown.read("f.bin"), body);
            return from;
        }
        serverDown.write("f.bin", body);
        peer->WriteLines({wire::CmdRecvFile, wire::encode(serverDown.file("f.bin")),
                          extension::offerLine({Held, Sha256::hexOf(body.left(Held))})});
        EXPECT_EQ(peer->ReadLine(), wire::CmdRecvFile);
        EXPECT_EQ(peer->ReadLine(), "f.bin");
        EXPECT_EQ(peer->ReadLine(), QByteArray::number(body.size()));
        const qint64 from = peer->ReadLine().toLongLong();
        QFile got(clientDown.file("got"));
        EXPECT_TRUE(got.open(QIODevice::ReadWrite | QIODevice::Truncate));
        peer->ReadBody(got, body.size(), {}, from);
        got.seek(from);
        EXPECT_EQ(got.readAll(), body.mid(from));
        EXPECT_EQ(peer->ReadLine(), Sha256::hexOf(body));
        return from;
    };
    {
        const extension::HashTurn taken;
        ASSERT_TRUE(taken.taken());
        EXPECT_EQ(transfer(), 0);
    }
    EXPECT_EQ(transfer(), Held);
}

INSTANTIATE_TEST_SUITE_P(TlsLoop, HashTurns, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Upload" : "Request"; });

// A peer the server refuses (blocked, over a cap, not allowed) is closed before a byte of its handshake
// is read: this one never sends any, and is told no at once, for the reason it was refused.
TEST(TlsAdmission, ARefusedAddressIsClosedBeforeAnyHandshake)
{
    clienttest::ensureApplication();
    TempDir keys;
    TcpServer server;
    ServerEvents events{server};
    server.setAdmissionCheck([](const QString &) { return QStringLiteral("차단된 주소"); });
    server.setTls(TlsIdentity::loadOrCreate(keys.path()).serverContext());
    server.start(0);
    RawPeer silent = RawPeer::connect(server.port());
    EXPECT_TRUE(events.waitFor("refused 127.0.0.1 차단된 주소"));
    EXPECT_TRUE(silent.waitClosed(10s));
    server.stop();
    for (const QString &event : events.all())
        EXPECT_FALSE(event.startsWith("handshake ")) << event.toStdString();
}

int entriesIn(const char *folder)
{
    return int(QDir(QString::fromLatin1(folder)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// Strangers that connect and never send a hello cost the server one descriptor each and no thread, and
// count against the caps while their handshake lasts: the one over the cap is refused before a byte.
TEST(TlsAdmission, StrangersInTheirHandshakeCostNoThreadAndCountAgainstTheCaps)
{
    clienttest::ensureApplication();
    constexpr int Strangers = 48;
    TempDir keys;
    TcpServer server;
    ServerEvents events{server};
    PeerLimits limits;
    limits.setMaxPeers(Strangers);
    limits.watch(server);
    server.setTls(TlsIdentity::loadOrCreate(keys.path()).serverContext());
    server.start(0);
    const int threads = entriesIn("/proc/self/task");
    const int descriptors = entriesIn("/proc/self/fd");
    std::vector<RawPeer> strangers;
    for (int i = 0; i < Strangers; ++i)
        strangers.push_back(RawPeer::connect(server.port()));
    ASSERT_TRUE(events.waitFor("handshake 127.0.0.1", Strangers));
    EXPECT_LE(entriesIn("/proc/self/task"), threads + 1);
    // Each stranger: its own end here and the server's; nothing more.
    EXPECT_LE(entriesIn("/proc/self/fd"), descriptors + 2 * Strangers + 2);
    RawPeer late = RawPeer::connect(server.port());
    EXPECT_TRUE(events.waitFor(QStringLiteral("refused 127.0.0.1 최대 연결 수 %1 초과").arg(Strangers)));
    EXPECT_TRUE(late.waitClosed(10s));
    EXPECT_EQ(events.all().count("handshake 127.0.0.1"), Strangers);
    server.stop();
    // Ended by the stop, each one counted out again.
    EXPECT_EQ(events.all().count("handshake done 127.0.0.1"), Strangers);
}

// The server's own sockets on port that are still established with the peer at peerPort: what the
// kernel lists with that local and remote port, in both families' tables (the dual-stack listener's
// peers are in the IPv6 one). Matching both ports keeps other tests' sockets out of the count.
int establishedOnPort(quint16 port, quint16 peerPort)
{
    const auto hexPort = [](quint16 p) { return ":" + QByteArray::number(p, 16).toUpper().rightJustified(4, '0'); };
    // The kernel writes these tables a piece at a time: while other sockets come and go, one entry can
    // be listed twice. Each connection counts once.
    QSet<QByteArray> seen;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the heading
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // "sl local_address rem_address st ...": each address ends in ":PORT" in hex; 01 is established.
            if (fields.size() > 3 && fields[1].endsWith(hexPort(port)) && fields[2].endsWith(hexPort(peerPort)) &&
                fields[3] == "01")
                seen.insert(fields[1] + ' ' + fields[2]);
        }
    }
    return int(seen.size());
}

// The local port of a connected socket.
quint16 localPortOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// A TLS peer that asks for a file and never reads is dropped by the stall limit, and its connection
// ends with it, not when the peer goes.
TEST(TlsDrop, ADroppedPeersEncryptedConnectionEnds)
{
    clienttest::ensureApplication();
    TempDir keys, down, home;
    TcpServer server;
    ServerEvents events{server};
    server.setDownPath(down.path());
    server.setWriteStallLimit(300ms);
    const TlsIdentity identity = TlsIdentity::loadOrCreate(keys.path());
    server.setTls(identity.serverContext());
    server.start(0);
    down.write("big.bin", QByteArray(64 * 1024 * 1024, 'x'));

    TlsConnector connector{KnownServers(home.file("known-servers"))};
    connector.setExpectedFingerprint(identity.fingerprint());
    // It speaks the protocol every peer speaks, by hand.
    connector.setExtension(false);
    const std::atomic<bool> cancelled{false};
    std::unique_ptr<Connection> peer =
        connector.wrap(dial("127.0.0.1", server.port()), QStringLiteral("127.0.0.1"),
                       server.port(), cancelled);
    ASSERT_TRUE(events.waitFor("open 127.0.0.1"));
    const quint16 peerPort = localPortOf(peer->nativeHandle());
    // Counted before the request: once the file is queued, the stall limit may drop the peer at once.
    EXPECT_EQ(establishedOnPort(server.port(), peerPort), 1);
    peer->WriteLines({wire::CmdRecvFile, wire::encode(down.file("big.bin"))});
    // Never read: the server's queue stalls and the peer is dropped.
    ASSERT_TRUE(events.waitFor("close 127.0.0.1"));
    EXPECT_TRUE(waitUntil([&] { return establishedOnPort(server.port(), peerPort) == 0; }, 20s));
    peer.reset();
    server.stop();
}

// What a server on one port shows on a connection.
enum class Shows { CaSigned, CaRenewed, SelfSigned, Impostor };

struct CaCase
{
    const char *name;
    Shows first; // on the first connect
    Shows then;  // on the next one
    bool accepted;
    Shows pinned; // after both
};

void PrintTo(const CaCase &c, std::ostream *out)
{
    *out << c.name;
}

// A server whose certificate a CA this system trusts signed for 127.0.0.1, or that shows another one
// on the same port, and a client that trusts new servers without asking (so that can't be what keeps
// an impostor out).
class CaSignedServer : public testing::TestWithParam<CaCase>
{
protected:
    static void SetUpTestSuite() { clienttest::ensureApplication(); }

    void SetUp() override
    {
        ASSERT_TRUE(openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                            "/CN=Test-CA -keyout ca.key -out ca.pem"));
        pki.write("ext", "subjectAltName=IP:127.0.0.1\n");
        for (const char *leaf : {"one", "two"})
            ASSERT_TRUE(
                openssl(QStringLiteral("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
                                       "/CN=127.0.0.1 -keyout %1.key -out %1.csr")
                            .arg(leaf)) &&
                openssl(QStringLiteral("x509 -req -in %1.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                                       "-days 2 -extfile ext -out %1.pem")
                            .arg(leaf)));
        // The system's CAs, here the test's own.
        qputenv("SSL_CERT_FILE", QFile::encodeName(pki.file("ca.pem")));
        connector = std::make_unique<TlsConnector>(KnownServers(home.file("known-servers")));
        connector->setTrustNew(true);
        client->setDownPath(clientDown.path());
        client->setConnectionWrapper([this](std::unique_ptr<Connection> made, const QString &host,
                                            quint16 port, const std::atomic<bool> &cancelled) {
            return connector->wrap(std::move(made), host, port, cancelled);
        });
    }
    void TearDown() override
    {
        client.reset();
        server.stop();
        qunsetenv("SSL_CERT_FILE");
    }

    bool openssl(const QString &arguments)
    {
        const QByteArray command = "cd '" + QFile::encodeName(pki.path()) + "' && openssl " +
                                   arguments.toUtf8() + " >/dev/null 2>&1";
        return std::system(command.constData()) == 0;
    }
    TlsIdentity identity(Shows shows)
    {
        switch (shows) {
        case Shows::CaSigned:
            return TlsIdentity::load(pki.file("one.pem"), pki.file("one.key"));
        case Shows::CaRenewed:
            return TlsIdentity::load(pki.file("two.pem"), pki.file("two.key"));
        case Shows::SelfSigned:
            return TlsIdentity::loadOrCreate(pki.file("self"));
        case Shows::Impostor:
            break;
        }
        return TlsIdentity::loadOrCreate(pki.file("impostor"));
    }
    // The server on its port from now on shows this.
    void serveAs(Shows shows)
    {
        server.stop();
        server.setTls(identity(shows).serverContext());
        server.start(port);
        port = server.port();
    }
    bool connects()
    {
        client->disconnectFromHost();
        recorder.clear();
        client->connectToHost(QStringLiteral("127.0.0.1"), port);
        return waitUntil([&] { return recorder.has("connected") || recorder.has("connectFailed"); }, 20s) &&
               recorder.has("connected");
    }

    TempDir pki, serverDown, clientDown, home;
    TcpServer server;
    quint16 port = 0;
    std::unique_ptr<TlsConnector> connector;
    std::unique_ptr<TcpClient> client = std::make_unique<TcpClient>();
    Recorder recorder{*client};
};

TEST_P(CaSignedServer, IsPinnedAndGivesWayOnlyToACaSignedCertificate)
{
    serveAs(GetParam().first);
    ASSERT_TRUE(connects());
    // Remembered whoever vouched for it, and who that was.
    const auto pin = connector->knownServers().pin("127.0.0.1", port);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->fingerprint.toStdString(), identity(GetParam().first).fingerprint().toStdString());
    EXPECT_EQ(pin->source,
              GetParam().first == Shows::SelfSigned ? KnownServers::Source::User : KnownServers::Source::Ca);

    serveAs(GetParam().then);
    EXPECT_EQ(connects(), GetParam().accepted);
    if (!GetParam().accepted) {
        EXPECT_EQ(connector->lastRefusal().kind, TlsConnector::Refusal::Kind::Changed);
        EXPECT_EQ(connector->lastRefusal().remembered.toStdString(),
                  identity(GetParam().first).fingerprint().toStdString());
    }
    EXPECT_EQ(connector->knownServers().fingerprint("127.0.0.1", port).value_or("none").toStdString(),
              identity(GetParam().pinned).fingerprint().toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CaSignedServer,
    testing::Values(
        // An impostor on the port of a server a CA vouched for is no new server.
        CaCase{"ImpostorAfterCa", Shows::CaSigned, Shows::Impostor, false, Shows::CaSigned},
        // The CA's word follows the CA: a renewed certificate is taken and remembered in its place.
        CaCase{"RenewalAfterCa", Shows::CaSigned, Shows::CaRenewed, true, Shows::CaRenewed},
        // A server the user trusted keeps its certificate, even against one a CA signed.
        CaCase{"CaAfterTheUsersOwn", Shows::SelfSigned, Shows::CaSigned, false, Shows::SelfSigned}),
    [](const testing::TestParamInfo<CaCase> &info) { return std::string(info.param.name); });

} // namespace
