// Workload 1: a file of random bytes uploaded from the client engine to the server engine over
// loopback, file to file; against socat -b 32768 file to file, measured round by round in turn.

#include "BenchSupport.h"

#include "client/TcpClient.h"
#include "server/TcpServer.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <unistd.h>

using namespace bench;

// Returns 0 once the rounds have run, even when the row misses its target; 1 means that the
// connection, an upload or a received file failed.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 size = envNumber("BENCH_UPLOAD_BYTES", GiB);
    const int rounds = int(envNumber("BENCH_UPLOAD_ROUNDS", 5));
    const UploadFiles files = prepareUploadFiles(size, "down");
    const std::string &source = files.source, &down = files.down, &received = files.received;

    tolvane::TcpServer server;
    server.setDownPath(QString::fromStdString(down));
    // Port 0 leaves the choice of a free port to the system; server.port() below tells the client
    // which one it was.
    server.start(0);
    // Holds the finish time as a raw count of Clock ticks since the clock's epoch; 0 means no
    // upload has finished yet.
    std::atomic<qint64> doneAt{0};
    noteUploadsReceived(server, doneAt);

    tolvane::TcpClient client;
    QString uploadError;
    bool uploadEnded = false;
    QObject::connect(&client, &tolvane::TcpClient::uploadFinished, [&](const QString &error) {
        uploadError = error;
        uploadEnded = true;
    });
    client.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    if (!waitUntil([&] { return client.isConnected(); }, 10)) {
        std::fprintf(stderr, "client did not connect\n");
        return 1;
    }

    std::vector<double> tolvane, socat;
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so a slow moment of the shared machine hits both alike.
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 gives true on turn 0, so Tolvane goes first; round 1 gives false on turn 0
            // and true on turn 1, so socat goes first.
            if ((turn == 0) == (round % 2 == 0)) {
                ::unlink(received.c_str());
                // Both marks still hold the last round's values; left as they were, the wait below
                // would end at once.
                doneAt = 0;
                uploadEnded = false;
                const auto start = Clock::now();
                client.upload(QString::fromStdString(source));
                if (!waitUntil([&] { return doneAt != 0 && uploadEnded; }, 600) || !uploadError.isEmpty()) {
                    std::fprintf(stderr, "upload failed: %s\n", qPrintable(uploadError));
                    return 1;
                }
                // Taken from the stored finish time, not from the moment the wait noticed it, so
                // the polling delay isn't counted. Both times must come from Clock.
                const double elapsed = seconds(Clock::duration(doneAt.load()) - start.time_since_epoch());
                // The size is compared in each round, the content in round 0 alone.
                if (fileSize(received) != size || (round == 0 && !sameContent(source, received))) {
                    std::fprintf(stderr, "received file differs\n");
                    return 1;
                }
                // 1024 MiB in 0.5 s gives 2048 MiB/s.
                tolvane.push_back(double(size) / MiB / elapsed);
                note(QStringLiteral("round %1 Tolvane %2 s, %3 MiB/s")
                         .arg(round)
                         .arg(elapsed, 0, 'f', 3)
                         .arg(tolvane.back(), 0, 'f', 0));
                ::unlink(received.c_str());
            } else {
                socat.push_back(socatUploadRound(files, size, round, QStringLiteral("socat  ")));
            }
        }
    }
    client.disconnectFromHost();
    server.stop();

    const double t = median(tolvane), s = median(socat);
    // Each round's pair ran back to back; the verdict is on the medians.
    printRow({QStringLiteral("1 Upload, engines (%1 MiB)").arg(size / MiB),
              QStringLiteral("MiB/s, median of %1").arg(rounds), number(t, 0), number(s, 0), number(t / s, 2),
              QStringLiteral(">= 1.20"), t / s >= 1.2, QString(), spread(tolvane, 0), spread(socat, 0),
              spread(ratios(tolvane, socat), 2)});
    return 0;
}
