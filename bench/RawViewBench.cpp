// Workload 19: the traffic view in hex. The Client tab of a window (offscreen) in raw mode with the hex
// view on, connected to a raw loopback server that sends a burst of random bytes at once. Done when the
// view holds every byte (its entries' sizes add up to the burst); a heartbeat timer in the UI thread
// measures the longest stall, and the process's resident memory (VmRSS) after it is compared with before.
// No peer tool shows a hex view of a stream; the figures stand alone.

#include "BenchSupport.h"

#include "app/ClientPage.h"
#include "app/MarletMain.h"
#include "app/RawTools.h"
#include "app/TrafficView.h"
#include "client/TcpClient.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

int acceptOne(int listenFd, double timeoutSeconds)
{
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, int(timeoutSeconds * 1000)) <= 0)
        return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

struct Burst
{
    double seconds = 0;
    double stall = 0;
    double stallCpu = 0;
    double memory = 0;  // bytes more resident after than before
    double peak = 0;    // the process's peak resident set after, less the resident set before
    double settled = 0; // resident, a second after, less before
    qsizetype entries = 0;
    qint64 rows = 0;
};

std::optional<Burst> burstRound(int round, const QByteArray &burst)
{
    quint16 port = 0;
    const int listenFd = listenLoopback(port);
    tolvane::TMarletMainForm w;
    w.show();
    tolvane::RawTools &raw = *w.Client->Raw;
    raw.RawCheckBox->setChecked(true);
    raw.HexViewCheckBox->setChecked(true);
    w.ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
    w.ClientPortEdit->setEditText(QString::number(port));
    w.Client->ClientConnect(true);
    const int fd = acceptOne(listenFd, 10);
    ::close(listenFd);
    if (fd < 0 || !waitUntil([&] { return w.TcpClient->isConnected(); }, 10)) {
        std::fprintf(stderr, "client did not connect\n");
        return std::nullopt;
    }
    if (!w.TcpClient->isRaw() || !raw.View->isHex()) {
        std::fprintf(stderr, "the Client tab is not in raw mode with the hex view\n");
        ::close(fd);
        return std::nullopt;
    }
    tolvane::TrafficView &view = *raw.View;
    const qsizetype firstEntry = view.entryCount();
    // What the view holds of the burst: the sizes of its entries of what came in, counted as they come.
    qsizetype counted = firstEntry;
    qint64 held = 0;
    const auto done = [&] {
        for (; counted < view.entryCount(); ++counted) {
            const tolvane::TrafficStore::Info &info = view.store().info(counted);
            if (info.direction == tolvane::traffic::Direction::In)
                held += info.size;
        }
        return held >= burst.size();
    };
    // Settled before: what the window holds idle, connected.
    waitUntil([] { return false; }, 0.3);
    ::malloc_trim(0);
    // The peak resident set from here (writing 5 to clear_refs resets it).
    if (std::FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    const qint64 before = currentRss();
    Heartbeat heartbeat;
    const auto start = Clock::now();
    std::thread server([&] { sendAll(fd, burst.constData(), size_t(burst.size())); });
    const bool finished = waitUntil(done, 300);
    const double elapsed = secondsSince(start);
    server.join();
    Burst b;
    b.seconds = elapsed;
    b.stall = heartbeat.longestGapMs();
    b.stallCpu = heartbeat.longestGapCpuMs();
    b.memory = double(currentRss() - before);
    b.peak = double(peakRss() - before);
    waitUntil([] { return false; }, 1.0);
    b.settled = double(currentRss() - before);
    b.entries = view.entryCount() - firstEntry;
    b.rows = view.rowCount();
    if (!finished || held != burst.size()) {
        std::fprintf(stderr, "the view holds %lld of %lld bytes\n", held, qint64(burst.size()));
        ::close(fd);
        return std::nullopt;
    }
    // The first and the last entry hold the burst's own bytes, and the view has a hex row for every 16.
    const QByteArray first = view.store().bytes(firstEntry);
    const QByteArray last = view.store().bytes(view.entryCount() - 1);
    if (first != burst.left(first.size()) || last != burst.right(last.size()) ||
        b.rows < (burst.size() + 15) / 16) {
        std::fprintf(stderr, "the view's bytes or rows are not the burst's (%lld rows)\n", b.rows);
        ::close(fd);
        return std::nullopt;
    }
    note(QStringLiteral("round %1 window: %2 s, %3 entries, %4 rows; longest UI stall %5 ms (UI thread busy "
                        "%6 ms of it); resident %7 MB more (%8 MB a second later), peak %9 MB over before")
             .arg(round)
             .arg(b.seconds, 0, 'f', 3)
             .arg(b.entries)
             .arg(b.rows)
             .arg(b.stall, 0, 'f', 0)
             .arg(b.stallCpu, 0, 'f', 0)
             .arg(b.memory / 1e6, 0, 'f', 1)
             .arg(b.settled / 1e6, 0, 'f', 1)
             .arg(b.peak / 1e6, 0, 'f', 1));
    w.Client->ClientConnect(false);
    ::close(fd);
    return b;
}

} // namespace

int main(int argc, char *argv[])
{
    setUpWindowEnvironment();
    const std::string folder = workFolder();
    // Settings (the raw mode and hex choices are kept) and the view's spill file stay in the scratch folder.
    useScratchHome(folder + "raw-view-home");
    QApplication app(argc, argv);
    const qint64 size = envNumber("BENCH_RAW_VIEW_BYTES", 100'000'000);
    const int rounds = int(envNumber("BENCH_RAW_VIEW_ROUNDS", 5));
    const std::string source = folder + "raw-view-burst.bin";
    makeRandomFile(source, size);
    QFile file(QString::fromStdString(source));
    file.open(QIODevice::ReadOnly);
    const QByteArray burst = file.readAll();

    std::vector<double> stalls, memory, times, peaks, settled;
    for (int round = 0; round < rounds; ++round) {
        const std::optional<Burst> b = burstRound(round, burst);
        if (!b)
            return 1;
        stalls.push_back(b->stall);
        memory.push_back(b->memory / 1e6);
        peaks.push_back(b->peak / 1e6);
        settled.push_back(b->settled / 1e6);
        times.push_back(b->seconds);
    }
    const QString name = QStringLiteral("19 Traffic view in hex (%1 MB burst, Client tab in raw mode)")
                             .arg(double(size) / 1e6, 0, 'f', 0);
    const double stall = *std::max_element(stalls.begin(), stalls.end());
    printRow({name, QStringLiteral("longest UI stall until the view holds every byte, ms"), number(stall, 0),
              QString(), QString(), QStringLiteral("< 100"), stall < 100,
              QStringLiteral("no peer tool; the longest of %1 rounds; every byte in the view after %2 s "
                             "(median)")
                  .arg(rounds)
                  .arg(median(times), 0, 'f', 2),
              spread(stalls, 0)});
    const double more = median(memory);
    printRow({name,
              QStringLiteral("resident memory after it less before (VmRSS), MB, median of %1").arg(rounds),
              number(more, 1), QString(), QString(), QStringLiteral("< 100"), more < 100,
              QStringLiteral("no peer tool; taken when the view holds every byte; a second later %1 MB "
                             "(median); the peak resident set over before %2 MB (median)")
                  .arg(median(settled), 0, 'f', 1)
                  .arg(median(peaks), 0, 'f', 1),
              spread(memory, 1)});
    return 0;
}
