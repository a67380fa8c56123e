// The client in raw mode: bytes only, none of the protocol, told to the traffic as they go each way.

#include "client/TcpClient.h"
#include "protocol/Traffic.h"
#include "support/RawPeer.h"
#include "support/TempDir.h"

#include "ClientFixture.h"

#include <QFile>

#include <gtest/gtest.h>

#include <mutex>

using namespace tolvane;
using namespace clienttest;

namespace {

// What the sink was told, kept under one mutex because the client's threads may call it while the
// test reads.
struct Seen
{
    std::mutex mutex;
    QByteArray in;
    QByteArray out;
    std::vector<traffic::Origin> origins;
    traffic::Stream stream;
    bool closed = false;

    // One callback takes the stream's details, one the bytes of both directions, one the close.
    // The bytes come as a view, so they are copied before the call returns.
    traffic::Sink sink()
    {
        return {[this](const traffic::Stream &s) {
                    std::lock_guard<std::mutex> lock(mutex);
                    stream = s;
                },
                [this](quint64, traffic::Direction direction, QByteArrayView bytes, traffic::Origin origin) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (direction == traffic::Direction::In) {
                        in += bytes.toByteArray();
                    } else {
                        out += bytes.toByteArray();
                        origins.push_back(origin);
                    }
                },
                [this](quint64) {
                    std::lock_guard<std::mutex> lock(mutex);
                    closed = true;
                }};
    }
    // Runs the event loop until f comes true. The lock is taken anew for each look and is free in
    // between, so the sink can go on writing. f must not lock the mutex itself, as std::mutex
    // can't be locked twice by one thread.
    template <typename F> bool check(F f)
    {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return f();
        });
    }
};

TEST(RawClient, EveryByteGoesBothWaysAsItIsAndNothingIsReadAsTheProtocol)
{
    ensureApplication();
    RawListener listener;
    TcpClient client;
    Seen seen;
    // Raw mode and the sink are set before the connect, so that they hold from the first byte.
    client.setRaw(true);
    client.setTrafficSink(seen.sink());
    int lines = 0, deliveries = 0;
    QObject::connect(&client, &TcpClient::lineReceived, [&](const QString &) { ++lines; });
    QObject::connect(&client, &TcpClient::deliveryStarted, [&] { ++deliveries; });
    ASSERT_TRUE(client.connectToHost(QStringLiteral("127.0.0.1"), listener.port()));
    RawPeer server = listener.accept();
    ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }));

    // A download's command, every byte value, and a "line" far past the protocol's limit.
    QByteArray bytes(":파일 받기\r\nname\r\n3\r\nabc");
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    bytes += QByteArray(200000, 'y');
    server.send(bytes);
    // The bytes may arrive in several pieces, so this waits until the pieces put together equal
    // the whole.
    EXPECT_TRUE(seen.check([&] { return seen.in == bytes; }));

    // The length is given because the text ends in a NUL that belongs to it: 18 characters and the
    // zero byte make 19.
    const QByteArray typed("GET / HTTP/1.0\r\n\r\n\x00", 19);
    client.sendBytes(typed);
    EXPECT_EQ(server.receive(typed.size()), typed);

    TempDir dir;
    QByteArray content(150000, 'z');
    content[0] = '\0';
    const QString path = dir.path() + QStringLiteral("/f.bin");
    {
        // The block's end closes the file and so writes out what is buffered, before the upload
        // reads it.
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    // Not empty at first, because an empty error is what means success: the wait below must not
    // end before the signal.
    QString uploadError = QStringLiteral("none yet");
    QObject::connect(&client, &TcpClient::uploadFinished, [&](const QString &error) { uploadError = error; });
    ASSERT_TRUE(client.upload(path));
    // A raw upload is the content alone, with no command, name or size before it.
    EXPECT_EQ(server.receive(content.size()), content);
    EXPECT_TRUE(waitUntil([&] { return uploadError.isEmpty(); }));
    EXPECT_TRUE(seen.check([&] { return seen.out == typed + content; }));

    const traffic::Counts counts = client.counts();
    EXPECT_EQ(counts.bytesIn, bytes.size());
    EXPECT_EQ(counts.bytesOut, typed.size() + content.size());
    // How many pieces the bytes arrive in isn't fixed, so at least one is asked for. Going out
    // there are exactly two messages: the typed bytes, and the whole file as one.
    EXPECT_GE(counts.messagesIn, 1);
    EXPECT_EQ(counts.messagesOut, 2);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.stream.peerPort, listener.port());
        EXPECT_EQ(seen.stream.peerIp, QStringLiteral("127.0.0.1"));
    }
    server.close();
    EXPECT_TRUE(seen.check([&] { return seen.closed; }));
    // Checked after the close: the download command among the bytes started no delivery, and no
    // text was told as a line.
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(deliveries, 0);
}

} // namespace
