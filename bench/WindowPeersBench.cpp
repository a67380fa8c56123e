// Workload 5 through the window: as many clients as the open-file limit allows (10,000 by default)
// connect to the Server tab of one offscreen window, which lists each in its grid and its status memo;
// then the tab's stop. Clients and server share this process, so each client costs three descriptors.
// A heartbeat in the UI thread measures how long the window is kept from its event loop.

#include "BenchSupport.h"

#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/ServerPage.h"
#include "server/TcpServer.h"

#include <QApplication>
#include <QComboBox>

#include <cstdio>
#include <unistd.h>

using namespace bench;

int main(int argc, char *argv[])
{
    setUpWindowEnvironment();
    QApplication app(argc, argv);
    int peers = int(envNumber("BENCH_PEERS", 10000));
    // Three descriptors a client: its own socket, the server's, and the one the server's sender writes
    // through.
    const long limit = raiseFileLimit(3L * peers + 256);
    QString scaled;
    if (limit < 3L * peers + 256) {
        peers = int((limit - 256) / 3);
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
    const auto start = Clock::now();
    for (int i = 0; i < peers; ++i) {
        const int fd = connectLoopback(w.TcpServer->port());
        if (fd < 0) {
            std::fprintf(stderr, "connect %d failed\n", i);
            return 1;
        }
        fds.push_back(fd);
        // The window goes on with its events meanwhile, as it would with clients elsewhere.
        if (i % 64 == 0)
            QCoreApplication::processEvents();
    }
    if (!waitUntil([&] { return w.MemoryData->recordCount() == peers + 1; }, 600)) {
        std::fprintf(stderr, "listed %d of %d\n", w.MemoryData->recordCount() - 1, peers);
        return 1;
    }
    const double listed = secondsSince(start);
    const double listStall = heartbeat.longestGapMs();
    // The clients connect from this thread too, between its events: a connect that waits for the
    // server's accept queue shows as a stall with little CPU in it.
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
