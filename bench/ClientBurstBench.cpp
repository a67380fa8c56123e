// Workload 9: the Client tab of a window (offscreen) connected to a raw server that sends a burst of a
// million chat lines and then a delivery, all at once. Done when ClientMsgMemo holds every line and
// the delivered file is stored; a heartbeat timer in the UI thread measures the longest stall. Against
// ncat as a client that takes the same stream to /dev/null, round by round in turn.

#include "BenchSupport.h"

#include "app/ClientPage.h"
#include "app/LogView.h"
#include "app/MarletMain.h"
#include "client/TcpClient.h"
#include "protocol/WireText.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

// Feeds one in-memory stream to the window's client and to ncat, so both get the same bytes and
// reading the source file never falls in the timing. burstWindow and burstNcat each open a
// listener, let their client connect, send the stream and return their times, or nothing on
// failure, which ends the run with status 1. For the window a second thread sends while the first
// polls the memo's line count and the stored file's size. Medians over the rounds make the speed
// row; the stall row takes the worst round.
const char *const FileName = "burst-file.bin";

// The raw server's stream: lines chat lines as a server relays them (about 100 bytes each), then a
// delivery of the file.
QByteArray burstStream(qint64 lines, const QByteArray &body)
{
    QByteArray stream;
    stream.reserve(lines * 100 + body.size() + 64);
    const QByteArray head = "127.0.0.1burst" + tolvane::wire::ChatSeparator + "line ";
    for (qint64 i = 0; i < lines; ++i) {
        QByteArray line = head + QByteArray::number(i).rightJustified(9, '0') + ' ';
        // Pads to 98 bytes so that CR LF makes 100, whatever the head's length. The counter has a
        // fixed nine digits, so a million lines are 100,000,000 bytes and differ from each other
        // only in those digits.
        line += QByteArray(98 - line.size(), 'y');
        stream += line;
        stream += "\r\n";
    }
    // The delivery's header is three lines: command, name and size in bytes. The body follows with
    // no line end of its own, so only the size tells where it stops.
    stream +=
        tolvane::wire::CmdRecvFile + "\r\n" + FileName + "\r\n" + QByteArray::number(body.size()) + "\r\n";
    stream += body;
    return stream;
}

int acceptOne(int listenFd, double timeoutSeconds)
{
    pollfd p{listenFd, POLLIN, 0};
    // Zero means the time ran out and a negative value an error; both give -1. Without this poll,
    // a client that never connects would block accept for good.
    if (::poll(&p, 1, int(timeoutSeconds * 1000)) <= 0)
        return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

struct Burst
{
    double seconds = 0;
    double memoSeconds = 0;
    double fileSeconds = 0;
    // In milliseconds, unlike the other three, which are seconds.
    double stall = 0;
};

std::optional<Burst> burstWindow(int round, const QByteArray &stream, qint64 lines, const std::string &source,
                                 const std::string &down)
{
    // A file left from an earlier round has the expected size already and would count as stored at
    // the first poll, so it goes first.
    const std::string stored = down + FileName;
    ::unlink(stored.c_str());
    quint16 port = 0;
    const int listenFd = listenLoopback(port);
    tolvane::TMarletMainForm w;
    w.show();
    w.Client->setDownPath(QString::fromStdString(down));
    w.ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
    w.ClientPortEdit->setEditText(QString::number(port));
    // The listener is open by now, so the kernel can complete the connection before acceptOne is
    // reached on this same thread.
    w.Client->ClientConnect(true);
    const int fd = acceptOne(listenFd, 10);
    ::close(listenFd);
    // The kernel may accept before the client itself knows it is connected. The burst waits for
    // the client's own state, so connecting is not part of the time.
    if (fd < 0 || !waitUntil([&] { return w.TcpClient->isConnected(); }, 10)) {
        std::fprintf(stderr, "client did not connect\n");
        return std::nullopt;
    }
    // Lines already in the memo are left out of the count. This must be read before the sender
    // starts, or lines of the burst would end up in the base.
    const int memoBase = w.ClientMsgMemo->lineCount();
    Clock::time_point memoFull{}, fileStored{};
    // Both conditions are looked at on every call, and each time is taken once, at the first call
    // that finds its condition met. A default time point means "not yet". The file is judged by
    // size alone here, which is cheap enough to poll.
    const auto done = [&] {
        if (memoFull == Clock::time_point{} && w.ClientMsgMemo->lineCount() - memoBase >= lines)
            memoFull = Clock::now();
        if (fileStored == Clock::time_point{} && fileSize(stored) == fileSize(source))
            fileStored = Clock::now();
        return memoFull != Clock::time_point{} && fileStored != Clock::time_point{};
    };
    Heartbeat heartbeat;
    const auto start = Clock::now();
    // The stream is far larger than the socket buffers, so sending it from this thread would block
    // before the client's window could handle what arrives.
    std::thread server([&] { sendAll(fd, stream.constData(), size_t(stream.size())); });
    const bool finished = waitUntil(done, 300);
    // The thread uses fd and stream by reference, so it has to end before fd is closed or the
    // function returns, on the failure path too.
    server.join();
    if (!finished) {
        std::fprintf(stderr, "window: the memo holds %d of %lld lines, the file %lld bytes\n",
                     w.ClientMsgMemo->lineCount() - memoBase, lines, fileSize(stored));
        ::close(fd);
        return std::nullopt;
    }
    // The view may still be catching up with the lines the memo holds. This wait is not in the
    // burst's times, but a stall during it still counts, as the heartbeat is read afterwards.
    waitUntil([&] { return w.ClientMsgMemo->shownLineCount() == w.ClientMsgMemo->lineCount(); }, 10);
    Burst burst;
    burst.memoSeconds = seconds(memoFull - start);
    burst.fileSeconds = seconds(fileStored - start);
    // The two goals are reached independently, so the later one ends the burst: memo after 1.2 s
    // and file after 0.9 s give 1.2 s.
    burst.seconds = std::max(burst.memoSeconds, burst.fileSeconds);
    burst.stall = heartbeat.longestGapMs();
    // The expected text is the stream up to its first CR, decoded, so it compares as characters
    // and not as bytes. The last line has another counter but the same length, hence only its size
    // is checked. The file's content is compared in round 0 only; later rounds rely on its size.
    const QString first = tolvane::wire::decode(stream.left(stream.indexOf('\r')));
    if (w.ClientMsgMemo->line(memoBase) != first ||
        w.ClientMsgMemo->line(memoBase + int(lines) - 1).size() != first.size() ||
        (round == 0 && !sameContent(source, stored))) {
        std::fprintf(stderr, "window: a line or the stored file differs (\"%s\")\n",
                     qPrintable(w.ClientMsgMemo->line(memoBase)));
        ::close(fd);
        return std::nullopt;
    }
    note(QStringLiteral("round %1 window: %2 s (every line in the memo %3 s, file stored %4 s), longest UI "
                        "stall %5 ms (UI thread busy %6 ms of it)")
             .arg(round)
             .arg(burst.seconds, 0, 'f', 3)
             .arg(burst.memoSeconds, 0, 'f', 3)
             .arg(burst.fileSeconds, 0, 'f', 3)
             .arg(burst.stall, 0, 'f', 0)
             .arg(heartbeat.longestGapCpuMs(), 0, 'f', 0));
    w.Client->ClientConnect(false);
    ::close(fd);
    ::unlink(stored.c_str());
    return burst;
}

std::optional<double> burstNcat(int round, const QByteArray &stream)
{
    quint16 port = 0;
    const int listenFd = listenLoopback(port);
    // The child starts after the listener is open, so its connection can't be refused for coming
    // too early.
    const Child client = spawn({"ncat", "--recv-only", "127.0.0.1", std::to_string(port)});
    const int fd = acceptOne(listenFd, 10);
    ::close(listenFd);
    if (fd < 0) {
        killChild(client.pid);
        std::fprintf(stderr, "ncat did not connect\n");
        return std::nullopt;
    }
    const auto start = Clock::now();
    // Sending from this thread is fine here: the reader is another process and drains the socket
    // by itself.
    sendAll(fd, stream.constData(), size_t(stream.size()));
    // ncat has it all when it has read to the end and exited.
    ::shutdown(fd, SHUT_WR);
    // The clock stops at the child's exit, so its last reads and its shutdown are included.
    const int status = waitChild(client.pid, 300);
    const double elapsed = secondsSince(start);
    ::close(fd);
    if (status != 0) {
        std::fprintf(stderr, "ncat exited with %d\n", status);
        return std::nullopt;
    }
    note(QStringLiteral("round %1 ncat:   %2 s").arg(round).arg(elapsed, 0, 'f', 3));
    return elapsed;
}

} // namespace

int main(int argc, char *argv[])
{
    // The environment has to be set before QApplication is constructed, since Qt reads it at
    // start-up.
    setUpWindowEnvironment();
    const std::string folder = workFolder();
    // The log view's spill file goes to the scratch folder.
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(folder + "burst-cache"));
    QApplication app(argc, argv);
    const qint64 lines = envNumber("BENCH_BURST_LINES", 1'000'000);
    const qint64 size = envNumber("BENCH_BURST_FILE_BYTES", 16 * MiB);
    const int rounds = int(envNumber("BENCH_BURST_ROUNDS", 5));
    const std::string source = folder + "burst-source.bin";
    const std::string down = folder + "burst-down/";
    QDir().mkpath(QString::fromStdString(down));
    makeRandomFile(source, size);
    QFile file(QString::fromStdString(source));
    file.open(QIODevice::ReadOnly);
    const QByteArray stream = burstStream(lines, file.readAll());

    std::vector<double> tolvane, ncat, stalls, memo, stored;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // True for the window's turn: it goes first in even rounds and second in odd ones, so
            // neither side always gets the same place.
            if ((turn == 0) == (round % 2 == 0)) {
                const std::optional<Burst> burst = burstWindow(round, stream, lines, source, down);
                if (!burst)
                    return 1;
                tolvane.push_back(burst->seconds);
                memo.push_back(burst->memoSeconds);
                stored.push_back(burst->fileSeconds);
                stalls.push_back(burst->stall);
            } else {
                const std::optional<double> elapsed = burstNcat(round, stream);
                if (!elapsed)
                    return 1;
                ncat.push_back(*elapsed);
            }
        }
    }

    // These are times, so a smaller ratio is better: 1.2 s against 0.8 s gives 1.50 and meets the
    // goal of 2.00.
    const double t = median(tolvane), n = median(ncat);
    const QString name = QStringLiteral("9 Client burst (%1 M lines, then %2 MiB delivered)")
                             .arg(double(lines) / 1e6, 0, 'g', 3)
                             .arg(size / MiB);
    printRow(
        {name,
         QStringLiteral("s from the first byte to every line shown and the file stored, median of %1")
             .arg(rounds),
         number(t, 3), number(n, 3), number(t / n, 2), QStringLiteral("<= 2.00"), t / n <= 2.0,
         QStringLiteral("peer: ncat --recv-only to /dev/null; memo full %1 s, file stored %2 s (medians)")
             .arg(median(memo), 0, 'f', 3)
             .arg(median(stored), 0, 'f', 3),
         spread(tolvane, 3), spread(ncat, 3), spread(ratios(tolvane, ncat), 2)});
    // The maximum and not the median, so a single round with a long stall misses the goal.
    const double stall = *std::max_element(stalls.begin(), stalls.end());
    printRow({QStringLiteral("9 Client burst"), QStringLiteral("longest UI stall, ms"), number(stall, 0),
              QString(), QString(), QStringLiteral("< 100"), stall < 100,
              QStringLiteral("the longest of all rounds"), spread(stalls, 0)});
    return 0;
}
