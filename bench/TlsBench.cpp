// Workload 14: the encrypted mode against the plain one, side by side in one run. The engines over
// loopback: an upload file to file, a chat flood (one client's lines echoed back), the time a connect
// takes; then 1,000 TLS peers (OpenSSL clients of their own, one thread) connect to one server and a
// line one of them sends must reach them all. Beside the uploads, in the same rounds, the floor of an
// encrypted upload: OpenSSL alone moving the same file into a new one through one TLS 1.3 connection,
// one thread reading and encrypting, another decrypting and writing, no protocol around the bytes.

#include "BenchSupport.h"
#include "TlsFloor.h"

#include "client/TcpClient.h"
#include "protocol/Connection.h"
#include "server/TcpServer.h"
#include "tls/KnownServers.h"
#include "tls/TlsConnector.h"
#include "tls/TlsIdentity.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace bench;
namespace tls = tolvane::tls;

namespace {

// A server engine, plain or encrypted, and a client engine connected to it.
struct Pair
{
    Pair(bool tls, const QString &down, const tls::TlsIdentity &identity, const QString &known)
        : encrypted(tls)
    {
        server.setDownPath(down);
        server.setRelayToAll(false);
        server.setLineSink([](const QByteArray &, const std::vector<QByteArrayView> &) {});
        if (tls)
            server.setTls(identity.serverContext());
        server.start(0);
        connector = std::make_shared<tls::TlsConnector>(tls::KnownServers(known));
        connector->setExpectedFingerprint(identity.fingerprint());
        useClient();
    }
    ~Pair()
    {
        client.reset();
        server.stop();
    }
    void useClient()
    {
        client = std::make_unique<tolvane::TcpClient>();
        if (encrypted)
            client->setConnectionWrapper([c = connector](std::unique_ptr<tolvane::Connection> made,
                                                         const QString &host, quint16 port,
                                                         const std::atomic<bool> &cancelled) {
                return c->wrap(std::move(made), host, port, cancelled);
            });
    }
    // Seconds from asking to being connected.
    double connect()
    {
        const auto start = Clock::now();
        client->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        if (!waitUntil([&] { return client->isConnected(); }, 20, 0))
            throw std::runtime_error("client did not connect");
        return secondsSince(start);
    }

    bool encrypted;
    tolvane::TcpServer server;
    std::shared_ptr<tls::TlsConnector> connector;
    std::unique_ptr<tolvane::TcpClient> client;
};

// Times one upload on an already connected pair. The start is taken here, the end is the moment
// stored in doneAt by the receiving side, and the client's own signal confirms that it finished
// without an error.
double uploadRound(Pair &pair, const UploadFiles &files, qint64 size, std::atomic<qint64> &doneAt)
{
    ::unlink(files.received.c_str());
    // Zero means not received yet, so it must be cleared before the upload starts.
    doneAt = 0;
    QString error;
    bool ended = false;
    const auto connection =
        QObject::connect(pair.client.get(), &tolvane::TcpClient::uploadFinished, [&](const QString &e) {
            error = e;
            ended = true;
        });
    const auto start = Clock::now();
    pair.client->upload(QString::fromStdString(files.source));
    // Waits for both ends, as either may finish first: the file received at the server and
    // uploadFinished at the client.
    const bool done = waitUntil([&] { return doneAt != 0 && ended; }, 900);
    // The slot refers to locals of this function, so it has to go before they do.
    QObject::disconnect(connection);
    if (!done || !error.isEmpty() || fileSize(files.received) != size)
        throw std::runtime_error("upload failed: " + error.toStdString());
    // doneAt holds clock ticks since the clock's epoch, so the start is brought to the same base
    // before subtracting. Any delay in noticing the end by waitUntil is not counted.
    const double elapsed = seconds(Clock::duration(doneAt.load()) - start.time_since_epoch());
    ::unlink(files.received.c_str());
    return double(size) / MiB / elapsed;
}

// Lines a second: count chat lines sent, each echoed back by the server.
double floodRound(Pair &pair, int count)
{
    // The sink refers to this local, which is why the client is replaced again before the function
    // returns.
    std::atomic<int> received{0};
    // A fresh client lets the sink be in place before the connection is made, so no echoed line is
    // missed.
    pair.client->disconnectFromHost();
    pair.useClient();
    pair.client->setLineSink(
        [&](const QByteArray &, const std::vector<QByteArrayView> &lines) { received += int(lines.size()); });
    pair.connect();
    // Six characters, some outside ASCII, and 80 x's: 86 in all, or 14 + 80 = 94 bytes as UTF-8.
    const QString line = QStringLiteral("사용자 ＞ ") + QString(80, QLatin1Char('x'));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        pair.client->sendChat(line);
    // The sink may get several lines in one call, so lines are counted, not calls. 200,000 lines
    // back in 4 s give 50,000 lines/s.
    if (!waitUntil([&] { return received.load() >= count; }, 600))
        throw std::runtime_error("flood lines missing");
    const double elapsed = secondsSince(start);
    // Leaves the pair connected with a client that has no sink, as the next upload round needs it.
    pair.client->disconnectFromHost();
    pair.useClient();
    pair.connect();
    return count / elapsed;
}

// Seconds until every one of peers TLS clients has the line that the first of them sent.
double manyPeers(tolvane::TcpServer &server, int peers, int &reached)
{
    // One context serves all the peers and is freed on every way out, exceptions included.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    struct Peer
    {
        int fd = -1;
        SSL *ssl = nullptr;
    };
    std::vector<Peer> all;
    // The engines' own client may be connected too.
    const qsizetype before = server.peerAddresses().size();
    // SSL_free does not close a socket given by SSL_set_fd, so the descriptor is closed
    // separately. Inside, ::close is the system call; the plain name is this lambda.
    auto close = [&] {
        for (Peer &p : all) {
            SSL_free(p.ssl);
            ::close(p.fd);
        }
    };
    for (int i = 0; i < peers; ++i) {
        Peer p;
        p.fd = connectLoopback(server.port());
        // A peer the line never reaches must not hold the run up.
        const timeval limit{30, 0};
        ::setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        p.ssl = SSL_new(context.get());
        SSL_set_fd(p.ssl, p.fd);
        // Stored before the handshake, so that close() also releases a peer whose handshake fails.
        all.push_back(p);
        if (SSL_connect(p.ssl) != 1) {
            close();
            throw std::runtime_error("TLS peer " + std::to_string(i) + " did not connect");
        }
    }
    // A client's handshake ends before the server's: the line goes once the server lists them all.
    if (!waitUntil([&] { return server.peerAddresses().size() >= before + peers; }, 60)) {
        close();
        throw std::runtime_error("the server did not list every TLS peer");
    }
    const QByteArray line = QByteArray("bench ") + QByteArray(40, 'y') + "\r\n";
    const auto start = Clock::now();
    // The sender is one of the peers counted below, so reaching them all includes the line coming
    // back to it.
    SSL_write(all.front().ssl, line.constData(), int(line.size()));
    reached = 0;
    for (Peer &p : all) {
        // The relayed line is the peer's address in front of the line sent.
        QByteArray got;
        char buffer[512];
        // Compares only the end, because of the address in front, and keeps reading since the line
        // may arrive in pieces.
        while (!got.endsWith(line)) {
            const int n = SSL_read(p.ssl, buffer, sizeof buffer);
            // Closed, failed or silent for 30 s: this peer is not counted and the next one is
            // read.
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        if (got.endsWith(line))
            ++reached;
    }
    // The peers are read in turn on one thread, so this is the time until the last was read,
    // including any timeouts on the way.
    const double elapsed = secondsSince(start);
    close();
    return elapsed;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 size = envNumber("BENCH_TLS_UPLOAD_BYTES", GiB);
    const int rounds = int(envNumber("BENCH_TLS_ROUNDS", 3));
    const int floodLines = int(envNumber("BENCH_TLS_FLOOD_LINES", 200000));
    const int connects = int(envNumber("BENCH_TLS_CONNECTS", 40));
    const int peers = int(envNumber("BENCH_TLS_PEERS", 1000));
    raiseFileLimit(8L * peers + 1000);

    const UploadFiles files = prepareUploadFiles(size, "down-tls");
    QTemporaryDir keys;
    const tls::TlsIdentity identity = tls::TlsIdentity::loadOrCreate(keys.path());
    const QString known = keys.filePath(QStringLiteral("known-servers"));
    Pair plain(false, QString::fromStdString(files.down), identity, known);
    Pair secure(true, QString::fromStdString(files.down), identity, known);
    std::atomic<qint64> doneAt{0};
    for (Pair *pair : {&plain, &secure})
        noteUploadsReceived(pair->server, doneAt);

    std::vector<double> plainConnect, tlsConnect;
    for (int i = 0; i < connects; ++i)
        for (Pair *pair : {&plain, &secure}) {
            pair->client->disconnectFromHost();
            pair->useClient();
            (pair->encrypted ? tlsConnect : plainConnect).push_back(pair->connect() * 1000);
        }

    const Context floorServer = floorServerContext();
    const Context floorClient = floorClientContext();
    const std::string floorTarget = workFolder() + "tls-floor-copy.bin";
    std::vector<double> plainUpload, tlsUpload, floorUpload, plainFlood, tlsFlood;
    try {
        for (int round = 0; round < rounds; ++round) {
            // The three in turn, who goes first changing every round, so a slow moment of the shared
            // machine hits them alike.
            for (int turn = 0; turn < 3; ++turn) {
                const int which = (turn + round) % 3; // 0 TLS, 1 plain, 2 the floor
                if (which == 2) {
                    ::unlink(floorTarget.c_str());
                    floorUpload.push_back(
                        floorRound(floorServer.get(), floorClient.get(), size, files.source, floorTarget));
                    ::unlink(floorTarget.c_str());
                    note(QStringLiteral("round %1 upload floor %2 MiB/s")
                             .arg(round)
                             .arg(floorUpload.back(), 0, 'f', 0));
                    continue;
                }
                Pair &pair = which == 0 ? secure : plain;
                const double rate = uploadRound(pair, files, size, doneAt);
                (pair.encrypted ? tlsUpload : plainUpload).push_back(rate);
                note(QStringLiteral("round %1 upload %2 %3 MiB/s")
                         .arg(round)
                         .arg(pair.encrypted ? "TLS  " : "plain")
                         .arg(rate, 0, 'f', 0));
            }
            for (int turn = 0; turn < 2; ++turn) {
                Pair &pair = (turn == 0) == (round % 2 == 0) ? secure : plain;
                const double rate = floodRound(pair, floodLines);
                (pair.encrypted ? tlsFlood : plainFlood).push_back(rate);
                note(QStringLiteral("round %1 flood %2 %3 lines/s")
                         .arg(round)
                         .arg(pair.encrypted ? "TLS  " : "plain")
                         .arg(rate, 0, 'f', 0));
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    int reached = 0;
    double manySeconds = 0;
    secure.server.setRelayToAll(true);
    try {
        manySeconds = manyPeers(secure.server, peers, reached);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
    }

    const double tu = median(tlsUpload), pu = median(plainUpload), fu = median(floorUpload);
    printRow({QStringLiteral("14 Encrypted upload (%1 MiB)").arg(size / MiB),
              QStringLiteral("MiB/s, median of %1, TLS vs the OpenSSL file floor").arg(rounds), number(tu, 0),
              number(fu, 0), number(tu / fu, 2), QStringLiteral(">= 0.90"), tu / fu >= 0.9,
              QStringLiteral("floor: file read, SSL_write, SSL_read, file written, two threads, one TLS 1.3 "
                             "connection over loopback"),
              spread(tlsUpload, 0), spread(floorUpload, 0), spread(ratios(tlsUpload, floorUpload), 2)});
    printRow({QStringLiteral("14 Encrypted upload (%1 MiB)").arg(size / MiB),
              QStringLiteral("MiB/s, median of %1, TLS vs plain").arg(rounds), number(tu, 0), number(pu, 0),
              number(tu / pu, 2), QString(), false, QStringLiteral("for comparison"), spread(tlsUpload, 0),
              spread(plainUpload, 0), spread(ratios(tlsUpload, plainUpload), 2)});
    const double tf = median(tlsFlood), pf = median(plainFlood);
    printRow({QStringLiteral("14 Encrypted chat flood (%1 lines)").arg(floodLines),
              QStringLiteral("lines/s echoed, median of %1, TLS vs plain").arg(rounds), number(tf, 0),
              number(pf, 0), number(tf / pf, 2), QStringLiteral(">= 0.50"), tf / pf >= 0.5, QString(),
              spread(tlsFlood, 0), spread(plainFlood, 0), spread(ratios(tlsFlood, plainFlood), 2)});
    const double tc = median(tlsConnect), pc = median(plainConnect);
    printRow({QStringLiteral("14 Encrypted connect"),
              QStringLiteral("ms to connected, median of %1, TLS vs plain").arg(connects), number(tc, 2),
              number(pc, 2), number(tc - pc, 2) + QStringLiteral(" ms more"), QStringLiteral("< 10 ms more"),
              tc - pc < 10, QString(), spread(tlsConnect, 2), spread(plainConnect, 2), QStringLiteral("-")});
    printRow({QStringLiteral("14 Encrypted peers (%1)").arg(peers),
              QStringLiteral("peers with the relayed line"), QString::number(reached), QStringLiteral("-"),
              QStringLiteral("-"), QStringLiteral("all %1").arg(peers), reached == peers,
              QStringLiteral("line to all in %1 s").arg(manySeconds, 0, 'f', 2)});
    return 0;
}
