// Workload 5 through the window: as many clients as the open-file limit allows (10,000 by default)
// connect to the Server tab of one offscreen window, which lists each in its grid and its status memo;
// then the tab's stop. Clients and server share this process, so each client costs two descriptors.
// A heartbeat in the UI thread measures how long the window is kept from its event loop.

#include "BenchSupport.h"

#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/ServerPage.h"
#include "server/TcpServer.h"

#include <QApplication>
#include <QComboBox>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace bench;

int main(int argc, char *argv[])
{
    setUpWindowEnvironment();
    QApplication app(argc, argv);
    int peers = int(envNumber("BENCH_PEERS", 10000));
    // Two descriptors a client: its own socket and the server's.
    const long limit = raiseFileLimit(2L * peers + 256);
    QString scaled;
    if (limit < 2L * peers + 256) {
        peers = int((limit - 256) / 2);
        scaled = QStringLiteral("scaled down: open-file limit %1").arg(limit);
    }
    const QString workload = QStringLiteral("5 Many peers, window (%1 clients)").arg(peers);

    tolvane::TMarletMainForm w;
    w.show();
    w.ServerPortEdit->setEditText(QString::number(freePort()));
    w.Server->ServerConnect(true);
    if (!w.TcpServer->isActive()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    Heartbeat heartbeat;
    std::vector<int> fds;
    fds.reserve(size_t(peers));
    std::atomic<bool> connectFailed{false};
    const quint16 port = w.TcpServer->port();
    const auto start = Clock::now();
    // The clients connect from a thread of their own, as clients elsewhere would: a connect that waits
    // for the server's accept queue waits there, and the UI thread only runs the window.
    std::thread clients([&] {
        for (int i = 0; i < peers; ++i) {
            const int fd = connectLoopback(port);
            if (fd < 0) {
                std::fprintf(stderr, "connect %d failed\n", i);
                connectFailed = true;
                return;
            }
            fds.push_back(fd);
        }
    });
    const bool allListed = waitUntil(
        [&] { return connectFailed.load() || w.MemoryData->recordCount() == peers + 1; }, 600);
    clients.join();
    if (connectFailed || !allListed) {
        std::fprintf(stderr, "listed %d of %d\n", w.MemoryData->recordCount() - 1, peers);
        return 1;
    }
    const double listed = secondsSince(start);
    const double listStall = heartbeat.longestGapMs();
    note(QStringLiteral(
             "%1 clients connected and listed in the grid in %2 s, longest UI stall %3 ms (UI thread "
             "busy %4 ms of it)")
             .arg(peers)
             .arg(listed, 0, 'f', 2)
             .arg(listStall, 0, 'f', 0)
             .arg(heartbeat.longestGapCpuMs(), 0, 'f', 0));

    heartbeat.restart();
    const auto stopStart = Clock::now();
    w.Server->ServerConnect(false);
    const double stopped = secondsSince(stopStart);
    waitUntil([&] { return false; }, 0.2); // what the stop left for the event loop
    const double stopStall = heartbeat.longestGapMs();
    note(QStringLiteral("stop through the window %1 s, longest UI stall %2 ms (UI thread busy %3 ms of it)")
             .arg(stopped, 0, 'f', 3)
             .arg(stopStall, 0, 'f', 0)
             .arg(heartbeat.longestGapCpuMs(), 0, 'f', 0));
    for (const int fd : fds)
        ::close(fd);

    printRow({workload, QStringLiteral("connected and listed in the grid, s"), number(listed, 2), QString(),
              QString(), QString(), false, scaled});
    printRow({workload, QStringLiteral("longest UI stall while listing, ms"), number(listStall, 0), QString(),
              QString(), QStringLiteral("< 100"), listStall < 100, scaled});
    printRow({workload, QStringLiteral("stop (the UI thread waits for it), s"), number(stopped, 3), QString(),
              QString(), QStringLiteral("< 2"), stopped < 2.0, scaled});
    return 0;
}
