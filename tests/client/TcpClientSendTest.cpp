// What the client writes: chat lines, file requests and uploads, one whole message after the other.

#include "ClientFixture.h"

#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"

using namespace clienttest;
using namespace tolvane;

namespace {

// Drives a connected client against a raw server socket and compares the exact bytes that reach
// the server with what the client reports meanwhile. Small messages are checked as fixed hex or
// against the layout built here. Large uploads are held up by a server that stops reading, so a
// test can act while the body is under way: queue more, reset, close or disconnect. Those tests
// wait for "begin w" before they act, and a body far larger than the server's receive buffer keeps
// the upload from ending early.
QByteArray uploadBytes(const QByteArray &name, const QByteArray &body)
{
    // The name must already be encoded. The size is the body's byte count in plain digits, and
    // nothing ends the body: "second" gives a size line of 6 and then just those six bytes.
    return wire::CmdSendFile + "\r\n" + name + "\r\n" + QByteArray::number(body.size()) + "\r\n" + body;
}

QByteArray patterned(qsizetype size)
{
    QByteArray data(size, '\0');
    // The low byte of i * 31 repeats every 256 bytes, so i >> 11 changes the pattern every 2048:
    // byte 0 is 0, byte 2048 is 1. Up to 524288 bytes no two such blocks are alike, so a lost or
    // swapped chunk shows.
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 31) ^ (i >> 11));
    return data;
}

// A file of zeros, made without writing them.
QString sparseFile(const TempDir &dir, const QString &name, qint64 size)
{
    QFile f(dir.file(name));
    f.open(QIODevice::WriteOnly);
    // Growing the empty file leaves a hole that reads back as zeros, so even 2 GiB takes hardly
    // any disk where the file system supports holes.
    f.resize(size);
    return f.fileName();
}

} // namespace

TEST_F(ClientTest, AChatLineIsItsCp949Bytes)
{
    connectClient();
    client->sendChat(QStringLiteral("사용자 ＞ 안녕"));
    client->sendChat(QStringLiteral("사용자 ＞ "));
    // Each Korean letter and the wide ＞ take two bytes: 6 + 1 + 2 + 1 + 4 and the line end make
    // 16. The second line, without its last word, makes 12 and keeps its trailing blank.
    EXPECT_EQ(server.receive(16 + 12).toHex(), QByteArray("bbe7bfebc0da20a3be20bec8b3e70d0a"
                                                          "bbe7bfebc0da20a3be200d0a"));
    settle();
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ClientTest, AFileRequestIsTheCommandAndThePath)
{
    connectClient();
    client->requestFile(QStringLiteral("C:\\data\\보고서.txt"));
    // The command is 10 bytes and the path 18 (8 for the folder, 6 for the Korean name, 4 for the
    // ending), each with its line end: 12 + 20.
    EXPECT_EQ(server.receive(12 + 20).toHex(), QByteArray("3ac6c4c0cf20b9deb1e20d0a"
                                                          "433a5c646174615c"
                                                          "bab8b0edbcad2e7478740d0a"));
    settle();
    EXPECT_TRUE(recorder.events.empty());
}

struct UploadCase
{
    const char *label;
    QString name;
    QByteArray body;
    // The size as the log shows it, with thousands separators. The wire and the "begin w" event
    // have plain digits: 100,000 here, 100000 there.
    const char *sizeText;
};

// Makes the test framework name a case by its label instead of dumping the struct's bytes.
void PrintTo(const UploadCase &c, std::ostream *os)
{
    *os << c.label;
}

class Upload : public ClientTest, public testing::WithParamInterface<UploadCase>
{
};

TEST_P(Upload, SendsTheThreeLinesAndTheBody)
{
    const UploadCase &c = GetParam();
    TempDir source;
    const QString path = source.write(c.name, c.body);
    connectClient();
    ASSERT_TRUE(client->upload(path));
    ASSERT_TRUE(recorder.waitFor("uploadFinished"));
    const QByteArray expected = uploadBytes(wire::encode(c.name), c.body);
    EXPECT_EQ(server.receive(expected.size()), expected);
    // One byte more would mean something follows the body, such as a line end.
    EXPECT_TRUE(server.receive(1, 100ms).isEmpty());

    const std::string size = std::to_string(c.body.size());
    EXPECT_EQ(recorder.withoutWork(),
              (Events{"log :파일 보내기", "log :파일명 - " + c.name.toStdString(),
                      "log :파일 크기 - " + std::string(c.sizeText) + "바이트", "begin w " + size, "end w",
                      "log :파일 보내기 완료!", "uploadFinished"}));
    // An empty body still gets its "begin w 0" and "end w" but no progress between them, and
    // back() on an empty vector is undefined.
    if (c.body.isEmpty())
        EXPECT_TRUE(recorder.workCounts.empty());
    else
        EXPECT_EQ(recorder.workCounts.back(), c.body.size());
    EXPECT_TRUE(client->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Client, Upload,
                         testing::Values(UploadCase{"Empty", QStringLiteral("empty.txt"), QByteArray(), "0"},
                                         UploadCase{"KoreanName", QStringLiteral("보고서.txt"), "hello", "5"},
                                         UploadCase{"SeveralChunks", QStringLiteral("big.bin"),
                                                    patterned(100000), "100,000"}),
                         [](const auto &info) { return std::string(info.param.label); });

// Covers both ways to be disconnected: never connected, and disconnected by the user.
TEST_F(ClientTest, NothingIsSentWhileDisconnected)
{
    TempDir source;
    const QString path = source.write(QStringLiteral("f.txt"), "data");
    client->sendChat(QStringLiteral("early"));
    client->requestFile(QStringLiteral("early"));
    EXPECT_FALSE(client->upload(path));

    connectClient();
    client->disconnectFromHost();
    recorder.clear();
    client->sendChat(QStringLiteral("사용자 ＞ late"));
    client->requestFile(QStringLiteral("late"));
    EXPECT_FALSE(client->upload(path));
    EXPECT_TRUE(server.receiveAll().isEmpty());
    // The empty read counts only if it ended because the connection closed, not because the wait
    // ran out.
    EXPECT_FALSE(server.timedOut());
    settle();
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ClientTest, AMissingFileIsNotSent)
{
    connectClient();
    EXPECT_FALSE(client->upload(down.file("no such file")));
    // A folder exists but is no file to send, so it is refused like a missing one.
    EXPECT_FALSE(client->upload(down.path()));
    EXPECT_TRUE(server.receive(1, 200ms).isEmpty());
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ClientTest, AFileOf2GiBIsRefusedBeforeAnythingIsSent)
{
    TempDir source;
    const QString path = sparseFile(source, QStringLiteral("huge.bin"), qint64(1) << 31);
    connectClient();
    try {
        client->upload(path);
        FAIL() << "no error";
    } catch (const ProtocolError &e) {
        // rfind from position 0 finds only a match at the very start, so this tests the message's
        // beginning.
        EXPECT_EQ(std::string(e.what()).rfind("File too large to send", 0), 0u) << e.what();
    }
    EXPECT_TRUE(server.receive(1, 200ms).isEmpty());
    settle();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(client->isConnected());

    // The limit itself may be sent, one byte more may not. The size is passed in, so no file that
    // large is needed.
    EXPECT_NO_THROW(wire::checkSendable(path, wire::MaxBodySize));
    EXPECT_THROW(wire::checkSendable(path, wire::MaxBodySize + 1), ProtocolError);
}

TEST_F(ClientTest, WhatTheUserSendsDuringAnUploadFollowsItsBody)
{
    TempDir source;
    const qint64 bigSize = 16 << 20;
    const QString big = sparseFile(source, QStringLiteral("big.bin"), bigSize);
    const QString small = source.write(QStringLiteral("small.txt"), "second");
    connectClient();
    // A server that reads nothing for now holds the upload in the middle of its body.
    server.setReceiveBuffer(65536);
    ASSERT_TRUE(client->upload(big));
    ASSERT_TRUE(recorder.waitFor("begin w " + std::to_string(bigSize)));
    // Lines asked for while the writer is busy go together, but never past another message.
    client->sendChat(QStringLiteral("사용자 ＞ during"));
    client->sendChat(QStringLiteral("사용자 ＞ and"));
    client->requestFile(QStringLiteral("wanted.txt"));
    client->sendChat(QStringLiteral("사용자 ＞ after"));
    ASSERT_TRUE(client->upload(small));
    client->sendChat(QStringLiteral("사용자 ＞ last"));
    settle();
    // Had the big upload already ended, the later messages would not have been waiting behind it
    // and their order would prove nothing.
    ASSERT_FALSE(recorder.has("uploadFinished"));

    const auto line = [](const char *text) { return wire::encode(QString::fromUtf8(text)) + "\r\n"; };
    const QByteArray expected = uploadBytes("big.bin", QByteArray(bigSize, '\0')) + line("사용자 ＞ during") +
                                line("사용자 ＞ and") + wire::CmdRecvFile + "\r\nwanted.txt\r\n" +
                                line("사용자 ＞ after") + uploadBytes("small.txt", "second") + line("사용자 ＞ last");
    const QByteArray received = server.receive(expected.size(), 30s);
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a bool so that a mismatch does not print 16 MiB twice; the size check above
    // tells how much came.
    EXPECT_TRUE(received == expected);

    // Waiting for the event by name would be satisfied by the first upload, so both are counted.
    ASSERT_TRUE(waitUntil(
        [&] { return std::count(recorder.events.begin(), recorder.events.end(), "uploadFinished") == 2; }));
    EXPECT_EQ(recorder.withoutWork(),
              (Events{"log :파일 보내기", "log :파일명 - big.bin", "log :파일 크기 - 16,777,216바이트",
                      "begin w 16777216", "end w", "log :파일 보내기 완료!", "uploadFinished",
                      "log :파일 보내기", "log :파일명 - small.txt", "log :파일 크기 - 6바이트", "begin w 6",
                      "end w", "log :파일 보내기 완료!", "uploadFinished"}));
    // The bar moved through the big body, and its last count is the whole body.
    EXPECT_GT(recorder.workCounts.size(), 10u);
    // The first "end w" belongs to the big upload, and the event before it must be its last
    // progress.
    const auto end = std::find(recorder.events.begin(), recorder.events.end(), "end w");
    ASSERT_NE(end, recorder.events.begin());
    EXPECT_EQ(*std::prev(end), "work w " + std::to_string(bigSize));
}

TEST_F(ClientTest, AnUploadCutShortReportsItsErrorAndEndsTheConnection)
{
    TempDir source;
    const QString big = sparseFile(source, QStringLiteral("big.bin"), 16 << 20);
    connectClient();
    server.setReceiveBuffer(65536);
    ASSERT_TRUE(client->upload(big));
    ASSERT_TRUE(recorder.waitFor("begin w 16777216"));
    server.reset();
    // The writer reports the broken upload, and the reader the connection's end, each in its own order.
    ASSERT_TRUE(recorder.waitFor("uploadFinished error"));
    ASSERT_TRUE(recorder.waitFor("status Disconnected"));
    Events writer, reader;
    // The two threads' events may interleave in any way, so they are sorted by source and each
    // list is compared alone. "end w" and the log's last line come for a broken upload too; only
    // the final event tells it failed.
    for (const std::string &e : recorder.withoutWork())
        (e == "raise" || e.rfind("status ", 0) == 0 ? reader : writer).push_back(e);
    EXPECT_EQ(writer, (Events{"log :파일 보내기", "log :파일명 - big.bin", "log :파일 크기 - 16,777,216바이트",
                              "begin w 16777216", "end w", "log :파일 보내기 완료!", "uploadFinished error"}));
    EXPECT_EQ(reader, (Events{"raise", "status Disconnected"}));
    EXPECT_FALSE(recorder.lastUploadError.empty());
    EXPECT_FALSE(client->isConnected());
}

TEST_F(ClientTest, AnUploadIsNotFinishedWhileTheServerHasNotTakenIt)
{
    // The server reads the upload's lines and closes, which resets what it has not read: the last bytes
    // in the client's own socket are not yet an upload done.
    TempDir source;
    const QString path = source.write(QStringLiteral("half.bin"), patterned(512 << 10));
    connectClient();
    server.setReceiveBuffer(65536);
    ASSERT_TRUE(client->upload(path));
    EXPECT_EQ(server.receiveLine(), wire::CmdSendFile);
    EXPECT_EQ(server.receiveLine(), "half.bin");
    EXPECT_EQ(server.receiveLine(), "524288");
    // The whole body has gone into the client's socket.
    ASSERT_TRUE(recorder.waitFor("end w"));
    server.close();
    ASSERT_TRUE(recorder.waitFor("uploadFinished error", 10s));
    // has() compares whole events, so "uploadFinished error" does not count as "uploadFinished".
    EXPECT_FALSE(recorder.has("uploadFinished"));
}

TEST_F(ClientTest, DisconnectingDuringAnUploadEndsIt)
{
    TempDir source;
    const QString big = sparseFile(source, QStringLiteral("big.bin"), 16 << 20);
    connectClient();
    server.setReceiveBuffer(65536);
    ASSERT_TRUE(client->upload(big));
    ASSERT_TRUE(recorder.waitFor("begin w 16777216"));
    // Asked for while still connected, so it waits behind the body; the disconnect must drop it
    // rather than send it.
    client->sendChat(QStringLiteral("never sent"));
    client->disconnectFromHost();
    ASSERT_TRUE(recorder.waitFor("uploadFinished error"));
    settle();
    const Events events = recorder.withoutWork();
    // The window hears of the disconnect at once; the upload's end follows from its thread.
    EXPECT_EQ(events,
              (Events{"log :파일 보내기", "log :파일명 - big.bin", "log :파일 크기 - 16,777,216바이트",
                      "begin w 16777216", "status Disconnecting", "disconnected", "status Disconnected",
                      "end w", "log :파일 보내기 완료!", "uploadFinished error"}));
    EXPECT_FALSE(server.receiveAll(10s).contains("never sent"));
}
