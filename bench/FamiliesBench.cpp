// Workload 13: the same server engine reached over ::1 and over 127.0.0.1, in turn round by round: an
// upload from the client engine (file to file), and a flood of chat lines from a raw peer that the
// server echoes back to it. The "peer" column is the IPv4 figure; the goal is that IPv6 costs nothing.

#include "BenchSupport.h"

#include "client/TcpClient.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

// Compares the two loopback families against one server on one port, so only the address differs
// between the figures. In each turn main uploads a file through a new TcpClient, disconnects it,
// and then lets floodRound send and read back lines over a raw socket from connectTo. doneAt
// carries the upload's end time and is zeroed before each upload. Failures in the rounds are
// thrown and end in main's catch, which returns 1.
int connectTo(bool six, quint16 port)
{
    const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    int result = -1;
    if (six) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        result = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // INADDR_LOOPBACK is in host byte order and needs htonl, while in6addr_loopback above is
        // already in network order.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (result != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    return fd;
}

// Sends lines chat lines of 100 bytes and reads them back as the server echoes them, with the address in
// front; returns lines per second from the first byte sent to the last byte back.
double floodRound(bool six, quint16 port, qint64 lines)
{
    const int fd = connectTo(six, port);
    // 5 bytes of name, 3 of separator, 90 of filler and 2 of CR LF make 100.
    const QByteArray line =
        "flood" + tolvane::wire::ChatSeparator + QByteArray(100 - 5 - 3 - 2, 'x') + "\r\n";
    const qint64 expected = lines * (line.size() + (six ? 3 : 9));
    QByteArray batch;
    for (int i = 0; i < 1000; ++i)
        batch += line;
    const auto start = Clock::now();
    // Writing and reading have to overlap. If all lines were written first, the unread echo could
    // fill the buffers both ways and leave both ends waiting.
    std::thread writer([&] {
        // Goes in whole batches of 1000, so lines must be a multiple of 1000 for the expected
        // count to match.
        for (qint64 sent = 0; sent < lines; sent += 1000)
            sendAll(fd, batch.constData(), size_t(batch.size()));
    });
    std::vector<char> buffer(1 << 20);
    qint64 received = 0;
    while (received < expected) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += n;
    }
    const double elapsed = secondsSince(start);
    // Joined before the check below may throw, because destroying a thread that is still joinable
    // ends the program.
    writer.join();
    ::close(fd);
    if (received != expected)
        throw std::runtime_error("the echo came back short");
    return double(lines) / elapsed;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 size = envNumber("BENCH_FAMILIES_BYTES", GiB / 2);
    // Rounds down to whole batches for floodRound: 2,750 becomes 2,000.
    const qint64 lines = envNumber("BENCH_FAMILIES_LINES", 500000) / 1000 * 1000;
    const int rounds = int(envNumber("BENCH_FAMILIES_ROUNDS", 5));
    const UploadFiles files = prepareUploadFiles(size, "down-families");

    tolvane::TcpServer server;
    server.setDownPath(QString::fromStdString(files.down));
    server.setRelayToAll(false);
    // Port 0 lets the system pick a free port, which the clients then ask for with port().
    server.start(0);
    std::atomic<qint64> doneAt{0};
    noteUploadsReceived(server, doneAt);

    try {
        std::vector<double> upload[2], flood[2]; // [0] IPv6, [1] IPv4
        for (int round = 0; round < rounds; ++round) {
            // Alternate which family goes first, so a slow moment of the shared machine hits both alike.
            for (int turn = 0; turn < 2; ++turn) {
                // IPv6 goes first in even rounds, IPv4 in odd ones.
                const bool six = (turn == 0) == (round % 2 == 0);
                const QString family = six ? QStringLiteral("::1      ") : QStringLiteral("127.0.0.1");

                tolvane::TcpClient client;
                QString uploadError;
                bool uploadEnded = false;
                QObject::connect(&client, &tolvane::TcpClient::uploadFinished, [&](const QString &error) {
                    uploadError = error;
                    uploadEnded = true;
                });
                client.connectToHost(six ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"),
                                     server.port());
                if (!waitUntil([&] { return client.isConnected(); }, 10))
                    throw std::runtime_error("client did not connect");
                ::unlink(files.received.c_str());
                // Reset before the upload starts, or the last turn's time would satisfy the wait
                // below.
                doneAt = 0;
                const auto start = Clock::now();
                client.upload(QString::fromStdString(files.source));
                // Waits for both ends: the server's time stamp and the client's own signal, whose
                // error text is empty on success.
                if (!waitUntil([&] { return doneAt != 0 && uploadEnded; }, 600) || !uploadError.isEmpty())
                    throw std::runtime_error("upload failed: " + uploadError.toStdString());
                // doneAt holds clock ticks since the clock's epoch, so start is turned into the
                // same form. Using it instead of the current time keeps the polling and the wait
                // for the client's signal out of the figure.
                const double elapsed = seconds(Clock::duration(doneAt.load()) - start.time_since_epoch());
                if (fileSize(files.received) != size)
                    throw std::runtime_error("received file differs");
                upload[six ? 0 : 1].push_back(double(size) / MiB / elapsed);
                // Disconnected before the flood, so that this client takes no part in it.
                client.disconnectFromHost();
                ::unlink(files.received.c_str());

                flood[six ? 0 : 1].push_back(floodRound(six, server.port(), lines));
                note(QStringLiteral("round %1 %2 upload %3 MiB/s, flood %4 lines/s")
                         .arg(round)
                         .arg(family)
                         .arg(upload[six ? 0 : 1].back(), 0, 'f', 0)
                         .arg(flood[six ? 0 : 1].back(), 0, 'f', 0));
            }
        }
        server.stop();

        // Higher figures are better here, so the ratio is IPv6 over IPv4: 1900 against 2000 MiB/s
        // gives 0.95 and meets the goal of 0.90.
        const auto row = [&](const QString &what, const QString &measure,
                             const std::vector<double>(&figures)[2], int decimals) {
            const double v6 = median(figures[0]), v4 = median(figures[1]);
            printRow({QStringLiteral("13 IPv6 next to IPv4: %1").arg(what),
                      QStringLiteral("%1 over ::1 (peer: 127.0.0.1), median of %2").arg(measure).arg(rounds),
                      number(v6, decimals), number(v4, decimals), number(v6 / v4, 2),
                      QStringLiteral(">= 0.90"), v6 / v4 >= 0.9, QString(), spread(figures[0], decimals),
                      spread(figures[1], decimals), spread(ratios(figures[0], figures[1]), 2)});
        };
        row(QStringLiteral("upload (%1 MiB)").arg(size / MiB), QStringLiteral("MiB/s"), upload, 0);
        row(QStringLiteral("flood (%1 lines echoed)").arg(lines), QStringLiteral("lines/s"), flood, 0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
