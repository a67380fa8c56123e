// A name or text that would hold CR, LF or NUL on the wire is refused before a byte is sent, on every
// path of the engines that writes a line: otherwise the rest of it is read as lines of its own (a file
// name "notes" LF "0" turns the body into chat; a chat name can start an upload).

#include "ClientFixture.h"

#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <functional>

using namespace clienttest;
using namespace tolvane;

namespace {

struct LineBreakCase
{
    const char *label;
    // Sends through one path; whoever reads the other end must get nothing.
    std::function<void(TcpClient &client, const TempDir &files)> send;
};

void PrintTo(const LineBreakCase &c, std::ostream *os)
{
    *os << c.label;
}

class ClientLineBreak : public ClientTest, public testing::WithParamInterface<LineBreakCase>
{
};

TEST_P(ClientLineBreak, IsRefusedBeforeAnythingIsSent)
{
    TempDir files;
    connectClient();
    EXPECT_THROW(GetParam().send(*client, files), ProtocolError);
    // A chat line after it arrives alone, so nothing of the refused one went before it.
    client->sendChat(QStringLiteral("after"));
    EXPECT_EQ(server.receiveLine(), "after");
    EXPECT_TRUE(server.receive(1, 200ms).isEmpty());
    settle();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(client->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Paths, ClientLineBreak,
                         testing::Values(LineBreakCase{"UploadNameWithLf",
                                                       [](TcpClient &c, const TempDir &f) {
                                                           c.upload(f.write(QStringLiteral("notes\n0"),
                                                                            "line one\nline two\n"));
                                                       }},
                                         LineBreakCase{"UploadNameEndingInCr",
                                                       [](TcpClient &c, const TempDir &f) {
                                                           c.upload(f.write(QStringLiteral("notes\r"), "x"));
                                                       }},
                                         LineBreakCase{"ChatWithLf",
                                                       [](TcpClient &c, const TempDir &) {
                                                           c.sendChat(
                                                               QStringLiteral("bot\n:파일 보내기\nx ＞ hi"));
                                                       }},
                                         LineBreakCase{"ChatWithCr",
                                                       [](TcpClient &c, const TempDir &) {
                                                           c.sendChat(QStringLiteral("a\rb ＞ hi"));
                                                       }},
                                         LineBreakCase{"ChatWithNul",
                                                       [](TcpClient &c, const TempDir &) {
                                                           c.sendChat(QString::fromUtf16(u"a\0b ＞ hi", 8));
                                                       }},
                                         LineBreakCase{"RequestWithLf",
                                                       [](TcpClient &c, const TempDir &) {
                                                           c.requestFile(QStringLiteral("a\n:파일 보내기"));
                                                       }}),
                         [](const auto &info) { return std::string(info.param.label); });

// The server's delivery of a requested file whose name (made on the server's machine) holds CR: refused
// as any file it can't send, so the peer's connection closes with nothing written to it.
TEST(ServerLineBreak, ADeliveryWhoseNameHoldsCrIsNotSent)
{
    ensureApplication();
    TempDir down;
    down.write(QStringLiteral("x\ry"), "body");
    down.write(QStringLiteral("plain"), "body");
    TcpServer server;
    server.setDownPath(down.path());
    server.start(0);

    RawPeer good = RawPeer::connect(server.port());
    good.send(wire::CmdRecvFile + "\r\nplain\r\n");
    EXPECT_EQ(good.receive(wire::CmdRecvFile.size() + 2 + 7 + 3 + 4),
              wire::CmdRecvFile + "\r\nplain\r\n4\r\nbody");

    RawPeer peer = RawPeer::connect(server.port());
    peer.send(wire::CmdRecvFile + "\r\nx\ry\r\n");
    EXPECT_EQ(peer.receiveAll(10s), QByteArray());
    EXPECT_FALSE(peer.timedOut());
    server.stop();
}

TEST(WireLines, OnlyCrLfAndNulBreakALine)
{
    EXPECT_TRUE(wire::isOneLine(QStringLiteral("사용자 ＞ tab\there, ESC \x1b, DEL \x7f")));
    EXPECT_TRUE(wire::isOneLine(QString()));
    for (const QString &broken :
         {QStringLiteral("a\nb"), QStringLiteral("a\r"), QString::fromUtf16(u"\0", 1)})
        EXPECT_FALSE(wire::isOneLine(broken)) << broken.toStdString();
    // A file's folder may hold anything; only its name part goes on the wire.
    EXPECT_NO_THROW(wire::checkSendable(QStringLiteral("/tmp/odd\nfolder/name.txt"), 10));
    EXPECT_THROW(wire::checkSendable(QStringLiteral("/tmp/name\n.txt"), 10), ProtocolError);
}

} // namespace
