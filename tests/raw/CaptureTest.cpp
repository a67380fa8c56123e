/*
 * Writes captures of made-up TCP streams and has tshark read them back, to check that both ends,
 * the bytes each way, the checksums and the closing FINs come out right. A test opens a Capture on
 * a file in a temporary folder, announces streams with opened(), adds data with bytes() and may
 * end a stream with closed(). follow() then runs tshark on the file and parses its listing into
 * Followed, which expectFollowed() compares with what was sent. The tests that need tshark are
 * skipped where it isn't installed.
 */
#include "raw/Capture.h"

#include "support/TempDir.h"

#include <QStandardPaths>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>

using namespace tolvane;
using namespace tolvane::raw;

namespace {

// What `tshark -qz follow,tcp,raw,N` shows of one TCP stream: its two ends and the bytes each sent.
struct Followed
{
    QString node0, node1; // "127.0.0.1:5000"
    QByteArray from0, from1;
};

// Single quotes around an argument for the shell.
QByteArray quoted(const QString &argument)
{
    QByteArray bytes = QFile::encodeName(argument);
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    bytes.replace("'", "'\\''");
    return "'" + bytes + "'";
}

// tshark's output, or an error message; nothing of the user's profile is read. Through popen, not
// QProcess: the thread sanitizer's handling of fork copes with popen's, not with Qt's own clone.
QByteArray tshark(const QStringList &arguments, QString *error)
{
    // popen's pipe carries standard output alone, so error text goes to this file and is read back
    // if tshark fails.
    QTemporaryFile errors;
    errors.open();
    QByteArray command = "WIRESHARK_CONFIG_DIR=/nonexistent tshark";
    for (const QString &argument : arguments)
        command += ' ' + quoted(argument);
    command += " 2>" + quoted(errors.fileName());
    FILE *pipe = ::popen(command.constData(), "r");
    if (!pipe) {
        *error = QStringLiteral("tshark could not be started");
        return {};
    }
    QByteArray out;
    char buffer[65536];
    // Reads to the end before pclose, since tshark would block on a full pipe that nobody empties.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, qsizetype(n));
    // This is a wait status and not the plain exit code: on Linux an exit with 2 shows as 512.
    const int status = ::pclose(pipe);
    if (status != 0) {
        *error =
            QStringLiteral("tshark: status %1: %2").arg(status).arg(QString::fromLocal8Bit(errors.readAll()));
        return {};
    }
    return out;
}

Followed follow(const QString &file, int stream)
{
    QString error;
    const QByteArray out = tshark(
        {QStringLiteral("-r"), file, QStringLiteral("-qz"), QStringLiteral("follow,tcp,raw,%1").arg(stream)},
        &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    Followed followed;
    // Data lines are those after "Node 1: " and before the next row of equals signs. The row at
    // the top of the listing also clears the flag, which is still false there.
    bool inData = false;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("Node 0: ")) {
            // Skips the 8 characters of "Node 0: ".
            followed.node0 = QString::fromLatin1(line.mid(8));
        } else if (line.startsWith("Node 1: ")) {
            followed.node1 = QString::fromLatin1(line.mid(8));
            inData = true;
        } else if (line.startsWith("====")) {
            inData = false;
        } else if (inData && !line.isEmpty()) {
            // tshark indents with a tab what node 1 sent, so the tab has to be looked at before
            // trimmed() removes it.
            const bool second = line.startsWith('\t');
            (second ? followed.from1 : followed.from0) += QByteArray::fromHex(line.trimmed());
        }
    }
    return followed;
}

QByteArray everyByte()
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes.append(char(b));
    return bytes;
}

QByteArray large(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The i / 256 term makes neighbouring blocks of 256 bytes differ: byte 0 is 0 and byte 256 is
    // 1 (1792 + 1, cut to 8 bits). A block that is lost, doubled or moved therefore shows up. The
    // same size gives the same bytes again, so a test can call this anew for the expected value.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xff);
    return bytes;
}

traffic::Stream stream(quint64 id, const char *localIp, quint16 localPort, const char *peerIp,
                       quint16 peerPort)
{
    traffic::Stream s;
    s.id = id;
    s.localIp = QString::fromLatin1(localIp);
    s.localPort = localPort;
    s.peerIp = QString::fromLatin1(peerIp);
    s.peerPort = peerPort;
    s.address = s.peerIp;
    return s;
}

class CaptureTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test's body from running.
        if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
            GTEST_SKIP() << "tshark is not installed";
    }
    TempDir dir;
};

} // namespace

// Both directions are seen from the local end: out is what local sent, in is what the peer sent.
struct Expected
{
    QString local, peer;
    QByteArray out, in;
    bool peerOpened; // sent the SYN: node 0 in tshark's words
};

void expectFollowed(const Followed &followed, const Expected &expected)
{
    const QString &opener = expected.peerOpened ? expected.peer : expected.local;
    const QString &other = expected.peerOpened ? expected.local : expected.peer;
    EXPECT_EQ(followed.node0.toStdString(), opener.toStdString());
    EXPECT_EQ(followed.node1.toStdString(), other.toStdString());
    const QByteArray &out = expected.peerOpened ? followed.from1 : followed.from0;
    const QByteArray &in = expected.peerOpened ? followed.from0 : followed.from1;
    EXPECT_EQ(out.size(), expected.out.size());
    // Compared inside EXPECT_TRUE so that a failure doesn't print hundreds of thousands of bytes;
    // the size check before it tells whether data is missing.
    EXPECT_TRUE(out == expected.out) << "local to peer differs";
    EXPECT_EQ(in.size(), expected.in.size());
    EXPECT_TRUE(in == expected.in) << "peer to local differs";
}

TEST_F(CaptureTest, TsharkFollowsEachStreamToExactlyTheBytesEachWay)
{
    const QString file = dir.file(QStringLiteral("trial.pcap"));
    QString error;
    std::unique_ptr<Capture> capture = Capture::open(file, &error);
    ASSERT_TRUE(capture) << error.toStdString();

    // Who opened the first is guessed from the ports (the peer's is ephemeral); the second is said.
    Expected v4{QStringLiteral("127.0.0.1:5000"), QStringLiteral("127.0.0.7:41000"), {}, {}, true};
    Expected v6{QStringLiteral("[::1]:40001"), QStringLiteral("[::1]:5001"), {}, {}, true};
    // The peer is given as an IPv4-mapped IPv6 address but is expected in the file as plain
    // 127.0.0.7.
    capture->opened(stream(11, "127.0.0.1", 5000, "::ffff:127.0.0.7", 41000));
    // Set between the two opened() calls, so it applies to the second stream and not the first.
    // Local port 40001 against peer port 5001 would suggest the opposite, so the expected peer
    // shows that the setting wins over the ports.
    capture->setOpener(Capture::Opener::Peer);
    capture->opened(stream(12, "::1", 40001, "::1", 5001));
    // Records what is sent in the expectation as well, so the two can't drift apart while the
    // streams alternate.
    auto send = [&](quint64 id, Expected &e, traffic::Direction direction, const QByteArray &bytes) {
        capture->bytes(id, direction, bytes);
        (direction == traffic::Direction::Out ? e.out : e.in) += bytes;
    };
    using traffic::Direction;
    send(11, v4, Direction::In, "GET / HTTP/1.0\r\n\r\n");
    send(12, v6, Direction::Out, everyByte());
    // An IPv4 packet holds at most 65535 bytes, headers included, so these 200000 need at least
    // four packets, which tshark must join again in order.
    send(11, v4, Direction::Out, large(200000));
    send(12, v6, Direction::In, large(65001));
    send(11, v4, Direction::In, everyByte());
    send(12, v6, Direction::In, QByteArray(1, '\0'));
    send(12, v6, Direction::Out, large(130000));
    send(11, v4, Direction::Out, "bye");
    capture->closed(11);
    capture->bytes(11, Direction::Out, "after its end"); // not part of any stream
    capture.reset();                                     // closes the file, and stream 12 with FIN

    // tshark numbers streams in the order they appear in the file: 0 is the one with id 11, 1 the
    // one with id 12.
    expectFollowed(follow(file, 0), v4);
    expectFollowed(follow(file, 1), v6);

    // Every header's checksum is right, and each stream ends with FIN both ways.
    const QByteArray fields =
        tshark({QStringLiteral("-r"), file, QStringLiteral("-o"), QStringLiteral("ip.check_checksum:TRUE"),
                QStringLiteral("-o"), QStringLiteral("tcp.check_checksum:TRUE"), QStringLiteral("-T"),
                QStringLiteral("fields"), QStringLiteral("-e"), QStringLiteral("tcp.stream"),
                QStringLiteral("-e"), QStringLiteral("ip.checksum.status"), QStringLiteral("-e"),
                QStringLiteral("tcp.checksum.status"), QStringLiteral("-e"), QStringLiteral("tcp.flags.fin")},
               &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    int fins[2] = {0, 0};
    int records = 0;
    for (const QByteArray &line : fields.split('\n')) {
        if (line.isEmpty())
            continue;
        ++records;
        // An IPv6 packet has no IP header checksum and leaves that field empty. split() keeps
        // empty fields, so there are still four, and the second is checked for stream 0 alone.
        const QList<QByteArray> f = line.split('\t');
        ASSERT_EQ(f.size(), 4) << line.toStdString();
        const int streamIndex = f[0].toInt();
        if (streamIndex == 0)
            EXPECT_EQ(f[1], "1") << "IPv4 header checksum: " << line.toStdString();
        EXPECT_EQ(f[2], "1") << "TCP checksum: " << line.toStdString();
        if (f[3] == "1" || f[3] == "True")
            ++fins[streamIndex];
    }
    // Keeps the checks in the loop from passing on an empty or nearly empty listing.
    EXPECT_GT(records, 10);
    EXPECT_EQ(fins[0], 2);
    EXPECT_EQ(fins[1], 2);
}

TEST_F(CaptureTest, ACaptureStillBeingWrittenOpensAsFarAsItGoes)
{
    const QString file = dir.file(QStringLiteral("open.pcap"));
    QString error;
    std::unique_ptr<Capture> capture = Capture::open(file, &error);
    ASSERT_TRUE(capture) << error.toStdString();
    capture->setOpener(Capture::Opener::Local);
    capture->opened(stream(21, "10.0.0.1", 6000, "10.0.0.2", 50000));
    capture->bytes(21, traffic::Direction::Out, "first");
    capture->bytes(21, traffic::Direction::In, large(70000));

    // Read while the capture is still open, so the bytes must have reached the file without a
    // close. The last member, peerOpened, is left out and so is false, matching the opener set
    // above.
    expectFollowed(follow(file, 0), {QStringLiteral("10.0.0.1:6000"), QStringLiteral("10.0.0.2:50000"),
                                     "first", large(70000)});

    capture->bytes(21, traffic::Direction::Out, " and more");
    expectFollowed(follow(file, 0), {QStringLiteral("10.0.0.1:6000"), QStringLiteral("10.0.0.2:50000"),
                                     "first and more", large(70000), false});
}

// A plain TEST without the fixture, so it runs even where tshark is missing.
TEST(Capture, AFileThatCantBeMadeIsRefusedWithWhy)
{
    QString error;
    EXPECT_FALSE(Capture::open(QStringLiteral("/nonexistent/folder/x.pcap"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("/nonexistent/folder/x.pcap"))) << error.toStdString();
}
