/*
 * Drives a Connection over a real loopback socket against a raw peer whose bytes the tests send
 * and receive by hand. Pair joins the two ends, errorOf turns an expected exception into text that
 * can be compared, and Recorder notes the progress calls of a body transfer. The framing cases
 * send one byte stream and read it back by two paths, line by line and as views of the buffer,
 * which must agree. The other tests cover file bodies, progress counts, closes and resets, and the
 * lines that announce and fetch a push.
 */
#include "protocol/Connection.h"
#include "protocol/Extension.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"
#include "support/Dial.h"
#include "support/RawPeer.h"
#include "support/TempDir.h"

#include <QBuffer>
#include <QFile>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tolvane;

namespace {

// A Connection (our side) and a raw socket (their side) on loopback.
struct Pair
{
    // Members are set up in the order declared, and that order matters: dial needs the listener's
    // port, and accept needs a connection already under way.
    RawListener listener;
    std::unique_ptr<Connection> ours = dial("127.0.0.1", listener.port());
    RawPeer theirs = listener.accept();
};

// Turns each callback into a short string, such as "r:work 3" for three bytes read, so a test can
// compare a whole transfer, its order included, in one expectation.
struct Recorder : TransferObserver
{
    std::vector<std::string> events;
    void workBegin(WorkMode m, qint64 total) override { events.push_back(tag(m) + "begin " + std::to_string(total)); }
    void work(WorkMode m, qint64 count) override { events.push_back(tag(m) + "work " + std::to_string(count)); }
    void workEnd(WorkMode m) override { events.push_back(tag(m) + "end"); }
    static std::string tag(WorkMode m) { return m == WorkMode::Read ? "r:" : "w:"; }
};

// A call that throws nothing gives "no error", so a comparison with an expected message fails
// readably. Something thrown that is not a std::exception passes through.
std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "no error";
}

struct FramingCase
{
    const char *name;
    std::vector<QByteArray> segments;
    std::vector<QByteArray> lines;  // expected, in order
    const char *finalError;         // what the read after the expected lines fails with
};

// GoogleTest finds this by the argument's namespace and prints the case's name in a failure
// instead of its raw bytes.
void PrintTo(const FramingCase &c, std::ostream *os)
{
    *os << c.name;
}

// The line end comes on top of n: filled(16383, "\r\n") is 16385 bytes long.
QByteArray filled(qsizetype n, const char *end)
{
    return QByteArray(n, 'x') + end;
}

class Framing : public testing::TestWithParam<FramingCase>
{
protected:
    // The case's segments, each a send of its own, then the end of the stream.
    void sendAll(Pair &pair)
    {
        for (const QByteArray &segment : GetParam().segments) {
            pair.theirs.send(segment);
            // The pause makes it likely, though TCP does not promise it, that the segments arrive
            // apart. The expected lines are the same if they merge.
            std::this_thread::sleep_for(5ms);
        }
        // Without the end of the stream, the read after the last line would block instead of
        // failing.
        pair.theirs.shutdownWrite();
    }
};

} // namespace

TEST_P(Framing, ReadsLinesAsSent)
{
    const FramingCase &c = GetParam();
    Pair pair;
    sendAll(pair);
    for (const QByteArray &line : c.lines)
        EXPECT_EQ(pair.ours->ReadLine(), line);
    // One read past the expected lines: an extra or half line handed out here would show as "no
    // error".
    EXPECT_EQ(errorOf([&] { pair.ours->ReadLine(); }), c.finalError);
}

// The same stream read the way the client's and the server's readers do: every whole line buffered
// taken at once as a view of the buffer, the socket read again only once none is left. The views of one
// go must all still read right when the last of them has been taken.
TEST_P(Framing, ViewsOfTheBufferReadTheSameLines)
{
    const FramingCase &c = GetParam();
    Pair pair;
    sendAll(pair);
    std::vector<QByteArray> lines;
    const std::string error = errorOf([&] {
        for (;;) {
            // The loop ends only by an exception, from here or from the taking below, and errorOf
            // turns it into the error compared at the end.
            pair.ours->waitForLine();
            std::vector<QByteArrayView> views;
            // The views own no bytes. They are copied after the inner loop and not as they are
            // taken, so a take that moved or overwrote the buffer would spoil the earlier ones and
            // fail the comparison.
            const auto keep = [&] {
                for (const QByteArrayView view : views)
                    lines.push_back(view.toByteArray());
            };
            try {
                QByteArrayView line;
                while (pair.ours->takeBufferedLine(line))
                    views.push_back(line);
            } catch (...) {
                // A take can fail after others in the same go succeeded, as when "ok" is followed
                // by a line that is too long. The lines already taken still count, so they are
                // kept before the error goes on.
                keep();
                throw;
            }
            // Copied before the next wait, which may refill the buffer under the views.
            keep();
        }
    });
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(error, c.finalError);
}

// The length cases pin the limit: up to 16384 bytes may stand before the LF, a CR included. 16383
// bytes with CR LF and 16384 with a bare LF just fit, while 16384 with CR LF makes 16385 and is
// refused. One CR directly before the LF belongs to the line end, so "x\r\r\n" reads as "x\r". A
// half line at the end of the stream is not handed out. The lambda puts the names into the test
// names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Lines, Framing,
    testing::Values(
        FramingCase{"TwoLinesOneSegment", {"first\r\nsecond\r\n"}, {"first", "second"}, errors::ConnectionClosedGracefully},
        FramingCase{"SplitOverSegments", {"he", "llo\r", "\n", "x\n"}, {"hello", "x"}, errors::ConnectionClosedGracefully},
        FramingCase{"LoneCrIsContent", {"a\rb\r\n"}, {"a\rb"}, errors::ConnectionClosedGracefully},
        FramingCase{"TwoCrsKeepOne", {"x\r\r\n"}, {"x\r"}, errors::ConnectionClosedGracefully},
        FramingCase{"BareLf", {"y\n\r\n"}, {"y", ""}, errors::ConnectionClosedGracefully},
        FramingCase{"LongestLine", {filled(16383, "\r\n")}, {QByteArray(16383, 'x')}, errors::ConnectionClosedGracefully},
        FramingCase{"LongestLineWithoutCr", {filled(16384, "\n")}, {QByteArray(16384, 'x')}, errors::ConnectionClosedGracefully},
        FramingCase{"OneByteTooLong", {"ok\r\n", filled(16384, "\r\n")}, {"ok"}, errors::MaxLineLengthExceeded},
        FramingCase{"NoLineEndAtAll", {filled(40000, "")}, {}, errors::MaxLineLengthExceeded},
        FramingCase{"CloseMidLine", {"half a li"}, {}, errors::ConnectionClosedGracefully}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Connection, SecondLineOfASegmentComesFromTheBuffer)
{
    Pair pair;
    pair.theirs.send("one\r\ntwo\r\n");
    EXPECT_EQ(pair.ours->ReadLine(), "one");
    // The first read took both lines off the socket, so nothing is left there. A caller that polls
    // IsReadable has to ask hasBufferedLine too, or "two" would lie in the buffer unnoticed.
    EXPECT_FALSE(pair.ours->IsReadable());
    EXPECT_TRUE(pair.ours->hasBufferedLine());
    EXPECT_EQ(pair.ours->ReadLine(), "two");
}

TEST(Connection, WritesExactBytes)
{
    Pair pair;
    pair.ours->WriteLine(wire::CmdSendFile);
    pair.ours->WriteLines({"name", "0"});
    pair.ours->WriteLine(QByteArray("me") + wire::ChatSeparator + "hi");
    // The sum counts the bytes expected: 12 for the command and 2 for its line end, 6 for "name",
    // 3 for "0", and 10 for the chat line, of which the separator is 4.
    EXPECT_EQ(pair.theirs.receive(12 + 2 + 6 + 3 + 10).toHex(),
              (wire::CmdSendFile + "\r\nname\r\n0\r\nme" + wire::ChatSeparator + "hi\r\n").toHex());
}

TEST(Connection, BodyFollowedAtOnceByTheNextLine)
{
    TempDir dir;
    Pair pair;
    pair.theirs.send("3\r\nabc" "chat\r\n");
    const qint64 n = wire::parseSize(pair.ours->ReadLine());
    QFile file(dir.file("body"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    Recorder recorder;
    pair.ours->setTransferObserver(&recorder);
    // The ReadLine before may already have pulled the body and the next line into the buffer.
    // ReadBody has to use those bytes first and stop after 3, or "chat" would be lost or end up in
    // the file.
    pair.ours->ReadBody(file, n);
    // Closing flushes what QFile still buffers, so the read by path below sees it.
    file.close();
    EXPECT_EQ(dir.read("body"), "abc");
    EXPECT_EQ(pair.ours->ReadLine(), "chat");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"r:begin 3", "r:work 3", "r:end"}));
}

TEST(Connection, EmptyBodyReadsNothing)
{
    TempDir dir;
    Pair pair;
    pair.theirs.send("0\r\nnext\r\n");
    pair.ours->ReadLine();
    QFile file(dir.file("empty"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    Recorder recorder;
    pair.ours->setTransferObserver(&recorder);
    // A size of 0 must return without taking a byte of "next", and the observer still hears a
    // begin, a count of 0 and an end.
    pair.ours->ReadBody(file, 0);
    EXPECT_EQ(file.size(), 0);
    EXPECT_EQ(pair.ours->ReadLine(), "next");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"r:begin 0", "r:work 0", "r:end"}));
}

TEST(Connection, BodyCutShortLeavesWhatArrived)
{
    TempDir dir;
    Pair pair;
    pair.theirs.send("12345");
    pair.theirs.shutdownWrite();
    QFile file(dir.file("cut"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    Recorder recorder;
    pair.ours->setTransferObserver(&recorder);
    // Five of the million bytes arrive before the stream ends. They must be in the file in spite
    // of the error, and the observer must still hear the end.
    EXPECT_EQ(errorOf([&] { pair.ours->ReadBody(file, 1000000); }), errors::ConnectionClosedGracefully);
    file.close();
    EXPECT_EQ(dir.read("cut"), "12345");
    EXPECT_EQ(recorder.events.back(), "r:end");
}

TEST(Connection, BodyIsWrittenInChunksFromTheFirstByte)
{
    Pair pair;
    QByteArray data(100000, '\0');
    // The values repeat every 256 bytes. 500 is no multiple of 256, so a write that began at the
    // seek position would send different bytes.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    QBuffer file(&data);
    file.open(QIODevice::ReadOnly);
    file.seek(500);  // the write starts from the first byte regardless
    Recorder recorder;
    pair.ours->setTransferObserver(&recorder);
    // Nothing reads the peer's end until this returns, so the body has to stay small enough for
    // the socket buffers.
    pair.ours->WriteBody(file, data.size());
    EXPECT_EQ(pair.theirs.receive(data.size()), data);
    // The counts are running totals, not chunk sizes: three chunks of 32768 make 98304, and the
    // last adds 1696.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"w:begin 100000", "w:work 32768", "w:work 65536",
                                                         "w:work 98304", "w:work 100000", "w:end"}));
}

TEST(Connection, ABodyShorterThanAnnouncedFails)
{
    Pair pair;
    QByteArray data("short");
    QBuffer file(&data);
    file.open(QIODevice::ReadOnly);
    // The buffer holds 5 of the 10 bytes announced. A peer told 10 would wait for the rest, so
    // running out has to be an error and not a short success.
    EXPECT_EQ(errorOf([&] { pair.ours->WriteBody(file, 10); }), errors::NoDataToRead);
}

TEST(Connection, DisconnectFromAnotherThreadWakesABlockedReader)
{
    Pair pair;
    std::string error;
    std::thread reader([&] { error = errorOf([&] { pair.ours->ReadLine(); }); });
    // Gives the reader time to block in ReadLine; a Disconnect that came first would not test the
    // waking.
    std::this_thread::sleep_for(50ms);
    pair.ours->Disconnect();
    // The join also makes the reader's write to error visible here, so error must not be looked at
    // earlier.
    reader.join();
    EXPECT_EQ(error, errors::ConnectionClosedGracefully);
    EXPECT_TRUE(pair.theirs.waitClosed());
    EXPECT_FALSE(pair.ours->IsConnected());
    // After our own Disconnect the error is the same as for a close by the peer, not the
    // NotConnected of a connection that was never opened.
    EXPECT_EQ(errorOf([&] { pair.ours->IsReadable(); }), errors::ConnectionClosedGracefully);
}

TEST(Connection, PeerCloseIsSeenByIsConnectedAndIsReadable)
{
    Pair pair;
    EXPECT_TRUE(pair.ours->IsConnected());
    EXPECT_FALSE(pair.ours->IsReadable());
    pair.theirs.send("tail\r\n");
    pair.theirs.close();
    // Delivery takes a moment even on loopback, so the state is polled. The deadline turns bytes
    // that never show up into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pair.ours->IsReadable() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pair.ours->IsReadable());
    EXPECT_FALSE(pair.ours->IsConnected());
}

TEST(Connection, ANeverOpenedConnectionIsNotConnected)
{
    Connection never;
    EXPECT_FALSE(never.IsConnected());
    EXPECT_EQ(errorOf([&] { never.ReadLine(); }), errors::NotConnected);
    EXPECT_EQ(errorOf([&] { never.WriteLine("x"); }), errors::NotConnected);
    // Closing what was never opened must pass quietly; an exception here would fail the test.
    never.Disconnect();
}

TEST(Connection, ResetMidBodyIsASocketError)
{
    TempDir dir;
    Pair pair;
    pair.theirs.send("abc");
    std::this_thread::sleep_for(20ms);
    pair.theirs.reset();
    QFile file(dir.file("reset"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const std::string error = errorOf([&] { pair.ours->ReadBody(file, 100); });
    EXPECT_TRUE(error.rfind("Socket Error # ", 0) == 0 || error == errors::ConnectionClosedGracefully) << error;
    file.close();
    // A reset may discard bytes that arrived but were not yet read, so anything from 0 to 3 bytes
    // is accepted.
    EXPECT_LE(QFileInfo(dir.file("reset")).size(), 3);
}

// A file body goes to the socket straight from the file; a peer that goes away in the middle ends the
// write with an error, never the process with a broken-pipe signal, however the pieces fall.
TEST(Connection, APeerGoingAwayMidFileBodyEndsOnlyTheWrite)
{
    TempDir dir;
    // Far more than the peer takes, which is at most 300000 + 9 * 50000 = 750000 bytes in the last
    // round, so the write is still under way when the reset comes.
    const QString path = dir.write("big.bin", QByteArray(16 * 1024 * 1024, 'x'));
    for (int round = 0; round < 10; ++round) {
        Pair pair;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The peer reads on a thread of its own because the write would otherwise stall once the
        // socket buffers are full.
        std::thread peer([&] {
            pair.theirs.receive(300000 + round * 50000);
            pair.theirs.reset();
        });
        const std::string error = errorOf([&] { pair.ours->WriteBody(file, file.size()); });
        peer.join();
        EXPECT_TRUE(error.rfind("Socket Error # ", 0) == 0 || error == errors::ConnectionClosedGracefully) << error;
        // A body broken off leaves the stream at no line boundary, so the connection must not stay
        // open for further use.
        EXPECT_FALSE(pair.ours->isOpen());
    }
}

TEST(ExtensionLines, APushReadsBackAsToldAndItsFetchCarriesItsNumberAndOffer)
{
    Pair pair;
    const QString name = QStringLiteral("보고서 3.txt");
    const QList<QByteArray> push = extension::pushLines(7, name, extension::MaxBodySize);
    // readPush starts after the command line, so the first of the push's lines is left out.
    for (const QByteArray &line : push.sliced(1))
        pair.theirs.sendLine(line);
    const extension::Push told = extension::readPush(*pair.ours);
    EXPECT_EQ(told.id, 7);
    EXPECT_EQ(told.name, name);
    EXPECT_EQ(told.size, extension::MaxBodySize);

    // The offer is only carried as text here, so its offset and digest need not belong together.
    const extension::Offer held{312, Sha256::hexOf("x")};
    pair.ours->WriteLines(extension::fetchLines(told.id, held));
    const QByteArray expected = extension::CmdFetch + "\r\n7\r\n" + extension::offerLine(held) + "\r\n";
    EXPECT_EQ(pair.theirs.receive(expected.size()), expected);
}

TEST(ExtensionLines, APushWithNoNumberOrNoSizeIsRefusedAfterItsLines)
{
    // Ids must be plain positive decimals: zero, leading zeros, a sign and a letter are refused.
    // 9223372036854775808 is 2^63, one more than a qint64 holds.
    const std::pair<QByteArray, QByteArray> pushes[] = {
        {"0", "5"}, {"007", "5"}, {"-7", "5"}, {"x", "5"}, {"7", "-1"}, {"7", "9223372036854775808"},
        {"7", ""},
    };
    for (const auto &[id, size] : pushes) {
        Pair pair;
        pair.theirs.send(id + "\r\nname\r\n" + size + "\r\nnext\r\n");
        EXPECT_THROW(extension::readPush(*pair.ours), ProtocolError)
            << id.constData() << " " << size.constData();
        // The three lines are taken before the refusal, so the stream stays in step and the next
        // line can still be read.
        EXPECT_EQ(pair.ours->ReadLine(), "next");
    }
}
