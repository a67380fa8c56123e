// Workloads 7 and 8: one sender floods the Server tab of a window (offscreen) with 100-byte chat lines
// as fast as it can write them, and one fast reader takes what the server relays.
//
//   bench_flood           workload 7: for a fixed time, lines/s at the fast reader, alone and with a
//                         reader of 20 KB/s beside it; against ncat --chat with the same clients, in turn
//   bench_flood memory    workload 8: 10 million lines through the window, then the process's memory
//   bench_flood queue     bursts of growing size to a reader that reads at twice the average rate of
//                         one burst every 10 s: which bursts the send-queue limit lets through
//
// "전체에게 전달" is checked, so the server relays every line to every peer, the sender included: the
// sender reads (and throws away) what comes back, or its own queue would fill. ncat --chat relays to
// all but the sender. Lines are counted by their line feed, which ncat passes on unchanged.
//
// The server's log is the Server tab's memo: every line must reach it too, and a heartbeat timer in the
// UI thread measures the longest stall while the flood goes through.

#include "BenchSupport.h"

#include "app/LogView.h"
#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/ServerPage.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

constexpr int LineBytes = 100;

// One chat line of exactly LineBytes bytes, CR LF included.
QByteArray floodLine()
{
    QByteArray line = "flooder" + tolvane::wire::ChatSeparator + "flood line ";
    line += QByteArray(LineBytes - 2 - line.size(), 'x');
    return line + "\r\n";
}

void setTimeout(int fd, int option, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Writes whole lines as fast as the socket takes them, until the time is up or maxLines are out.
// Blocking writes with a short time-out, so a peer that takes nothing can't hold it past its time.
struct Flooder
{
    int fd = -1;
    std::atomic<qint64> bytes{0};
    Clock::time_point end;
    std::thread thread;

    void start(double seconds, qint64 maxLines)
    {
        thread = std::thread([this, seconds, maxLines] {
            setTimeout(fd, SO_SNDTIMEO, 50);
            QByteArray block;
            for (int i = 0; i < 655; ++i)
                block += floodLine();
            const qint64 maxBytes = maxLines * LineBytes;
            const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
            qint64 sent = 0;
            qsizetype at = 0;
            bool failed = false;
            const auto write = [&](qint64 most) {
                const size_t n = size_t(std::min<qint64>(block.size() - at, most));
                const ssize_t got = ::send(fd, block.constData() + at, n, MSG_NOSIGNAL);
                if (got > 0) {
                    sent += got;
                    at = (at + got) % block.size();
                    bytes.store(sent, std::memory_order_relaxed);
                } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    failed = true;
                }
            };
            while (!failed && sent < maxBytes && Clock::now() < deadline)
                write(maxBytes - sent);
            // The line under way is finished, so every counted line is whole.
            const auto finishBy = Clock::now() + std::chrono::seconds(1);
            while (!failed && sent % LineBytes != 0 && Clock::now() < finishBy)
                write(LineBytes - sent % LineBytes);
            bytes = sent - sent % LineBytes;
            end = Clock::now();
        });
    }
    qint64 lines() const { return bytes / LineBytes; }
    void join() { thread.join(); }
};

// Reads a socket on a thread of its own and counts the line feeds. A slow reader takes at most
// bytesPerSecond each second. Counting can be reset (what the peer said before the flood).
struct Reader
{
    int fd = -1;
    qint64 bytesPerSecond = 0; // 0: as fast as it can
    std::atomic<qint64> lines{0};
    std::atomic<qint64> bytesRead{0};
    std::atomic<qint64> lastAt{0}; // Clock ticks of the last line feed
    std::atomic<qint64> closedAt{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            setTimeout(fd, SO_RCVTIMEO, 50);
            std::vector<char> buffer(256 * 1024);
            auto second = Clock::now();
            qint64 thisSecond = 0;
            while (!stop) {
                size_t want = buffer.size();
                if (bytesPerSecond > 0) {
                    if (thisSecond >= bytesPerSecond) {
                        second += std::chrono::seconds(1);
                        std::this_thread::sleep_until(second);
                        thisSecond = 0;
                        continue;
                    }
                    want = std::min(want, size_t(bytesPerSecond - thisSecond));
                }
                const ssize_t n = ::recv(fd, buffer.data(), want, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    closedAt = Clock::now().time_since_epoch().count();
                    return;
                }
                if (n < 0)
                    continue;
                thisSecond += n;
                bytesRead += n;
                const qint64 feeds = std::count(buffer.data(), buffer.data() + n, '\n');
                if (feeds > 0) {
                    lines += feeds;
                    lastAt = Clock::now().time_since_epoch().count();
                }
            }
        });
    }
    void reset()
    {
        lines = 0;
        lastAt = 0;
    }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(lastAt.load())); }
    bool closed() const { return closedAt != 0; }
    void join()
    {
        stop = true;
        thread.join();
    }
};

struct Clients
{
    Flooder sender;
    Reader senderEcho; // what comes back to the sender, thrown away
    Reader fast;
    std::optional<Reader> slow;

    Clients(quint16 port, bool withSlow, bool greeted, qint64 slowBytesPerSecond = 20'000)
    {
        // ncat greets every newcomer: each waits for its greeting before the next connects.
        const auto connectOne = [&] {
            const int fd = connectLoopback(port);
            if (greeted) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 5000);
            }
            return fd;
        };
        sender.fd = connectOne();
        senderEcho.fd = sender.fd;
        fast.fd = connectOne();
        if (withSlow) {
            slow.emplace();
            slow->fd = connectOne();
            slow->bytesPerSecond = slowBytesPerSecond;
        }
        senderEcho.start();
        fast.start();
        if (slow)
            slow->start();
    }
    ~Clients()
    {
        for (int fd : {sender.fd, fast.fd, slow ? slow->fd : -1})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        senderEcho.join();
        fast.join();
        if (slow)
            slow->join();
        for (int fd : {sender.fd, fast.fd, slow ? slow->fd : -1})
            if (fd >= 0)
                ::close(fd);
    }
    qint64 bytesSeen() const
    {
        return senderEcho.bytesRead + fast.bytesRead + (slow ? slow->bytesRead.load() : 0);
    }
    // Waits until nothing has come for quietMs (ncat's announcements), then counts from zero.
    void settle(int quietMs)
    {
        qint64 seen = -1;
        while (seen != bytesSeen()) {
            seen = bytesSeen();
            std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
        }
        fast.reset();
        if (slow)
            slow->reset();
    }
};

struct Flood
{
    double rate = 0;         // lines/s at the fast reader
    qint64 lines = 0;        // lines sent
    double memoLag = 0;      // s from the flood's end until the memo held every line (window only)
    double stall = 0;        // ms (window only)
    double stallCpu = 0;     // ms the UI thread itself ran during that stall
    double slowDropped = -1; // s from the start until the slow reader was dropped, -1 if it never was
};

// Until the fast reader has every line sent, or graceSeconds after the flood ended (a peer that holds
// the lines back). tick, if set, runs at every poll.
void waitForReader(Clients &clients, double graceSeconds, const std::function<void()> &tick = {})
{
    waitUntil(
        [&] {
            if (tick)
                tick();
            return clients.fast.lines >= clients.sender.lines() ||
                   secondsSince(clients.sender.end) > graceSeconds;
        },
        600, 2);
}

// Lines at the fast reader per second of the flood: until its last line came, and at least as long as
// the sender wrote (a server that holds lines back doesn't get a shorter time for it).
double floodRate(const Clients &clients, Clock::time_point start)
{
    const qint64 got = clients.fast.lines;
    return got == 0 ? 0 : double(got) / seconds(std::max(clients.fast.last(), clients.sender.end) - start);
}

std::optional<Flood> floodWindow(int round, double floodSeconds, qint64 maxLines, bool withSlow)
{
    tolvane::TMarletMainForm w;
    w.show();
    w.ServerPortEdit->setEditText(QString::number(freePort()));
    w.Server->ServerConnect(true);
    if (!w.TcpServer->isActive() || !w.AllCheckBox->isChecked()) {
        std::fprintf(stderr, "server did not start\n");
        return std::nullopt;
    }
    const int peers = withSlow ? 3 : 2;
    // The slow reader takes long to read what its socket holds before it sees the close: the server's
    // own event tells when it was dropped.
    std::atomic<qint64> closedAt{0};
    QObject::connect(
        w.TcpServer, &tolvane::TcpServer::connectionClosed, w.TcpServer,
        [&] {
            qint64 none = 0;
            closedAt.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        },
        Qt::DirectConnection);
    Clients clients(w.TcpServer->port(), withSlow, false);
    if (!waitUntil([&] { return w.MemoryData->recordCount() == peers + 1; }, 30)) {
        std::fprintf(stderr, "clients were not listed\n");
        return std::nullopt;
    }
    const int memoBase = w.ServerMsgMemo->lineCount();
    Clock::time_point memoFull{};
    bool senderDone = false;
    const auto memoDone = [&] {
        if (memoFull == Clock::time_point{} && senderDone &&
            w.ServerMsgMemo->lineCount() - memoBase >= clients.sender.lines())
            memoFull = Clock::now();
        return memoFull != Clock::time_point{};
    };
    Heartbeat heartbeat;
    const auto start = Clock::now();
    clients.sender.start(floodSeconds, maxLines);
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        clients.sender.join();
        joined = true;
    });
    waitUntil([&] { return joined.load(); }, floodSeconds + 3600, 5);
    joiner.join();
    senderDone = true;
    waitForReader(clients, 10, [&] { memoDone(); });
    const qint64 got = clients.fast.lines;
    Flood result;
    result.lines = clients.sender.lines();
    result.rate = floodRate(clients, start);
    // Every line in the log: waited for well past the goal, so a late memo still gets its figure.
    if (!waitUntil(memoDone, 120)) {
        std::fprintf(stderr, "window: the memo holds %d of %lld lines\n",
                     w.ServerMsgMemo->lineCount() - memoBase, result.lines);
        return std::nullopt;
    }
    result.memoLag = seconds(memoFull - clients.sender.end);
    waitUntil([&] { return w.ServerMsgMemo->shownLineCount() == w.ServerMsgMemo->lineCount(); }, 10);
    result.stall = heartbeat.longestGapMs();
    result.stallCpu = heartbeat.longestGapCpuMs();
    if (closedAt != 0)
        result.slowDropped = seconds(Clock::time_point(Clock::duration(closedAt.load())) - start);
    note(QStringLiteral("round %1 window%2: %3 lines sent in %4 s, fast reader got %5, %6 lines/s; memo full "
                        "%7 s after the flood; longest UI stall %8 ms (UI thread busy %9 ms of it)%10")
             .arg(round)
             .arg(withSlow ? QStringLiteral(" + 20 KB/s reader") : QString())
             .arg(result.lines)
             .arg(seconds(clients.sender.end - start), 0, 'f', 2)
             .arg(got)
             .arg(result.rate, 0, 'f', 0)
             .arg(result.memoLag, 0, 'f', 3)
             .arg(result.stall, 0, 'f', 0)
             .arg(result.stallCpu, 0, 'f', 0)
             .arg(withSlow
                      ? QStringLiteral("; slow reader dropped after %1 s").arg(result.slowDropped, 0, 'f', 2)
                      : QString()));
    if (got < result.lines) {
        std::fprintf(stderr, "window: the fast reader got %lld of %lld lines\n", got, result.lines);
        return std::nullopt;
    }
    w.Server->ServerConnect(false);
    return result;
}

std::optional<Flood> floodNcat(int round, double floodSeconds, bool withSlow)
{
    const quint16 port = freePort();
    const Child server =
        spawn({"ncat", "--chat", "-l", "127.0.0.1", std::to_string(port), "--max-conns", "10"});
    if (!waitListening(port, 10)) {
        std::fprintf(stderr, "ncat did not start listening\n");
        killChild(server.pid);
        return std::nullopt;
    }
    std::optional<Flood> result;
    {
        Clients clients(port, withSlow, true);
        clients.settle(300);
        const auto start = Clock::now();
        clients.sender.start(floodSeconds, std::numeric_limits<qint64>::max() / LineBytes);
        clients.sender.join();
        // ncat gives the fast reader a line only after the slow one took it: what came by then counts.
        waitForReader(clients, withSlow ? 2 : 10);
        const qint64 got = clients.fast.lines;
        result.emplace();
        result->lines = clients.sender.lines();
        result->rate = floodRate(clients, start);
        note(QStringLiteral("round %1 ncat%2:   %3 lines sent in %4 s, fast reader got %5, %6 lines/s")
                 .arg(round)
                 .arg(withSlow ? QStringLiteral(" + 20 KB/s reader") : QString())
                 .arg(result->lines)
                 .arg(seconds(clients.sender.end - start), 0, 'f', 2)
                 .arg(got)
                 .arg(result->rate, 0, 'f', 0));
        if (!withSlow && got < result->lines) {
            std::fprintf(stderr, "ncat: the fast reader got %lld of %lld lines\n", got, result->lines);
            result.reset();
        }
    }
    killChild(server.pid);
    return result;
}

int runRates()
{
    const double floodSeconds = double(envNumber("BENCH_FLOOD_SECONDS", 10));
    const int rounds = int(envNumber("BENCH_FLOOD_ROUNDS", 3));
    constexpr qint64 Unlimited = std::numeric_limits<qint64>::max() / LineBytes;
    std::vector<double> window, ncat, windowSlow, ncatSlow, lags, stalls, dropped;
    for (int round = 0; round < rounds; ++round) {
        // The four in turn, starting one further each round.
        for (int turn = 0; turn < 4; ++turn) {
            std::optional<Flood> f;
            switch ((turn + round) % 4) {
            case 0:
                if ((f = floodWindow(round, floodSeconds, Unlimited, false)))
                    window.push_back(f->rate);
                break;
            case 1:
                if ((f = floodNcat(round, floodSeconds, false)))
                    ncat.push_back(f->rate);
                break;
            case 2:
                if ((f = floodWindow(round, floodSeconds, Unlimited, true))) {
                    windowSlow.push_back(f->rate);
                    dropped.push_back(f->slowDropped);
                }
                break;
            default:
                if ((f = floodNcat(round, floodSeconds, true)))
                    ncatSlow.push_back(f->rate);
                break;
            }
            if (!f)
                return 1;
            if ((turn + round) % 4 == 0 || (turn + round) % 4 == 2) {
                lags.push_back(f->memoLag);
                stalls.push_back(f->stall);
            }
        }
    }
    const QString name =
        QStringLiteral("7 Flood, one sender, one fast reader (%1 s)").arg(floodSeconds, 0, 'f', 0);
    const QString measure = QStringLiteral("lines/s at the reader, median of %1").arg(rounds);
    const double w = median(window), n = median(ncat), ws = median(windowSlow), ns = median(ncatSlow);
    printRow({name, measure, number(w, 0), number(n, 0), number(w / n, 2), QStringLiteral(">= 1.00"),
              w / n >= 1.0, QStringLiteral("server: the window's Server tab; peer: ncat --chat"),
              spread(window, 0), spread(ncat, 0), spread(ratios(window, ncat), 2)});
    const double lag = *std::max_element(lags.begin(), lags.end());
    printRow({QStringLiteral("7 Flood"),
              QStringLiteral("every line in ServerMsgMemo, s after the flood's end"), number(lag, 3),
              QString(), QString(), QStringLiteral("< 1"), lag < 1.0,
              QStringLiteral("the latest of all rounds, with and without the slow reader"), spread(lags, 3)});
    const double stall = *std::max_element(stalls.begin(), stalls.end());
    printRow({QStringLiteral("7 Flood"), QStringLiteral("longest UI stall, ms"), number(stall, 0), QString(),
              QString(), QStringLiteral("< 100"), stall < 100, QStringLiteral("the longest of all rounds"),
              spread(stalls, 0)});
    printRow({QStringLiteral("7 Flood with a 20 KB/s reader too"), measure, number(ws, 0), number(ns, 0),
              number(ws / ns, 2), QString(), false,
              QStringLiteral("Tolvane dropped the slow reader after %1 s (median)")
                  .arg(median(dropped), 0, 'f', 2),
              spread(windowSlow, 0), spread(ncatSlow, 0), spread(ratios(windowSlow, ncatSlow), 2)});
    const std::vector<double> kept = ratios(windowSlow, window), ncatKept = ratios(ncatSlow, ncat);
    printRow({QStringLiteral("7 Flood with a 20 KB/s reader too"),
              QStringLiteral("fast reader's rate kept (with / without the slow reader)"), number(ws / w, 3),
              number(ns / n, 4), QString(), QStringLiteral(">= 0.80"), ws / w >= 0.8,
              QStringLiteral("peer column: ncat's"), spread(kept, 3), spread(ncatKept, 4)});
    return 0;
}

int runMemory()
{
    const qint64 lines = envNumber("BENCH_FLOOD_MEMORY_LINES", 10'000'000);
    const auto result = floodWindow(0, 3600, lines, false);
    if (!result || result->lines != lines) {
        std::fprintf(stderr, "the flood of %lld lines did not go through\n", lines);
        return 1;
    }
    // Measured with the window still open and its memo holding every line.
    const double rss = double(currentRss()) / MiB, hwm = double(peakRss()) / MiB;
    const QString name =
        QStringLiteral("8 Memory, %1 M lines through the window").arg(double(lines) / 1e6, 0, 'g', 3);
    printRow({name, QStringLiteral("VmRSS after, MiB"), number(rss, 0), QString(), QString(),
              QStringLiteral("< 300"), rss < 300,
              QStringLiteral("%1 lines/s; memo full %2 s after the flood")
                  .arg(result->rate, 0, 'f', 0)
                  .arg(result->memoLag, 0, 'f', 2)});
    printRow({name, QStringLiteral("VmHWM (peak), MiB"), number(hwm, 0), QString(), QString(),
              QStringLiteral("< 300"), hwm < 300});
    printRow({name, QStringLiteral("longest UI stall, ms"), number(result->stall, 0), QString(), QString(),
              QStringLiteral("< 100"), result->stall < 100});
    return 0;
}

// One burst of lines at full speed through the window, with a paced reader beside the fast one:
// whether the paced reader got every line or was dropped, and how long it took.
struct BurstOutcome
{
    bool dropped = false;
    double seconds = 0;
    QString reason;
};

std::optional<BurstOutcome> burstToPacedReader(qint64 lines, qint64 bytesPerSecond)
{
    tolvane::TMarletMainForm w;
    w.show();
    w.ServerPortEdit->setEditText(QString::number(freePort()));
    w.Server->ServerConnect(true);
    if (!w.TcpServer->isActive())
        return std::nullopt;
    std::atomic<bool> closed{false};
    QObject::connect(
        w.TcpServer, &tolvane::TcpServer::connectionClosed, w.TcpServer, [&] { closed = true; },
        Qt::DirectConnection);
    Clients clients(w.TcpServer->port(), true, false, bytesPerSecond);
    if (!waitUntil([&] { return w.MemoryData->recordCount() == 4; }, 30))
        return std::nullopt;
    const int statusBase = w.ServerStatusMemo->lineCount();
    const auto start = Clock::now();
    clients.sender.start(3600, lines);
    clients.sender.join();
    waitUntil([&] { return clients.slow->lines >= lines || closed; }, 600, 5);
    BurstOutcome outcome;
    outcome.dropped = clients.slow->lines < lines;
    outcome.seconds = secondsSince(start);
    if (outcome.dropped) {
        // The status log tells why.
        waitUntil([&] { return w.ServerStatusMemo->lineCount() > statusBase; }, 5);
        for (int i = statusBase; i < w.ServerStatusMemo->lineCount(); ++i)
            outcome.reason += w.ServerStatusMemo->line(i) + u' ';
    }
    w.Server->ServerConnect(false);
    return outcome;
}

// Relayed lines are the sender's 100 bytes with "127.0.0.1" in front.
constexpr qint64 RelayedBytes = LineBytes + 9;

int runQueue()
{
    const qint64 limit = tolvane::TcpServer::DefaultQueueLimit;
    // Bursts around the limit: its bookkeeping counts each line's bytes and 64 more.
    const qint64 atLimit = limit / (RelayedBytes + 64);
    for (const double share : {0.5, 0.9, 1.5, 3.0}) {
        const qint64 lines = qint64(double(atLimit) * share);
        // Twice the average rate of one such burst every 10 s.
        const qint64 pace = 2 * lines * RelayedBytes / 10;
        const std::optional<BurstOutcome> outcome = burstToPacedReader(lines, pace);
        if (!outcome)
            return 1;
        note(QStringLiteral("burst of %1 lines (%2 MiB relayed), reader at %3 KB/s: %4 after %5 s %6")
                 .arg(lines)
                 .arg(double(lines * RelayedBytes) / MiB, 0, 'f', 1)
                 .arg(pace / 1000)
                 .arg(outcome->dropped ? QStringLiteral("dropped") : QStringLiteral("every line read"))
                 .arg(outcome->seconds, 0, 'f', 2)
                 .arg(outcome->reason));
        printRow(
            {QStringLiteral("11 Send-queue limit: one burst, reader at 2x the average of a burst per 10 s"),
             QStringLiteral("%1 lines, %2 MiB relayed, reader %3 KB/s")
                 .arg(lines)
                 .arg(double(lines * RelayedBytes) / MiB, 0, 'f', 1)
                 .arg(pace / 1000),
             outcome->dropped ? QStringLiteral("dropped") : QStringLiteral("kept"), QString(), QString(),
             QString(), false,
             QStringLiteral("%1 s%2")
                 .arg(outcome->seconds, 0, 'f', 1)
                 .arg(outcome->dropped ? QStringLiteral(": ") + outcome->reason.trimmed() : QString())});
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    setUpWindowEnvironment();
    // The log view's spill file goes to the scratch folder.
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(workFolder() + "flood-cache"));
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QStringLiteral("memory"))
        return runMemory();
    if (mode == QStringLiteral("queue"))
        return runQueue();
    return runRates();
}
