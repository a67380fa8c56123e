// The log view: what an appended line costs when the log holds 10 lines and when it holds 10 million,
// the memory 10 million lines take, and how long the view takes to paint at the end of them (and at
// places read back from the spill file). Spill files go to the work folder.

#include "BenchSupport.h"

#include "app/LineStore.h"
#include "app/LogView.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QScrollBar>

#include <algorithm>
#include <memory>

using namespace bench;
using tolvane::LineStore;
using tolvane::LogView;

namespace {

// About 100 bytes, like a chat line with its sender.
QString chatLine(qint64 i)
{
    return QStringLiteral("127.0.0.1사용자%1 ＞ message number %2 of the flood, with some words after it....")
        .arg(i % 1000, 3, 10, QChar(u'0'))
        .arg(i, 9, 10, QChar(u'0'));
}

// Nanoseconds per line for count appends (of lines made beforehand, so only the append is timed).
double appendRound(LineStore &store, qint64 count)
{
    static const QStringList made = [] {
        QStringList lines;
        for (int i = 0; i < 4096; ++i)
            lines << chatLine(i);
        return lines;
    }();
    const Clock::time_point start = Clock::now();
    for (qint64 i = 0; i < count; ++i)
        store.append(made[i % made.size()]);
    return secondsSince(start) * 1e9 / double(count);
}

QString withSpread(std::vector<double> values, int decimals)
{
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return number(median(values), decimals) + QStringLiteral(" (") + number(*low, decimals) + u'-' +
           number(*high, decimals) + u')';
}

} // namespace

int main(int argc, char *argv[])
{
    setUpWindowEnvironment();
    const std::string folder = workFolder() + "logview-cache";
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(folder));
    QApplication app(argc, argv);
    const qint64 lines = envNumber("BENCH_LOGVIEW_LINES", 10'000'000);
    // A round takes some tens of milliseconds, so a moment of the shared machine's load can double one:
    // many rounds, each small one followed by its large one, and the verdict on the medians.
    const int rounds = int(envNumber("BENCH_LOGVIEW_ROUNDS", 15));
    constexpr qint64 RoundLines = 100'000;
    const QString big = QString::number(double(lines) / 1e6, 'g', 3) + QStringLiteral("M");

    // Appending to a store of 10 lines: a fresh store each round.
    const auto smallRound = [] {
        LineStore store;
        appendRound(store, 10);
        return appendRound(store, RoundLines);
    };

    // The big log, in a view as the window has it.
    const qint64 rssBefore = currentRss();
    auto view = std::make_unique<LogView>();
    view->resize(617, 321);
    view->show();
    LineStore &store = view->store();
    const Clock::time_point fillStart = Clock::now();
    appendRound(store, lines);
    const double fillSeconds = secondsSince(fillStart);
    note(QStringLiteral("%1 lines appended in %2 s").arg(lines).arg(fillSeconds, 0, 'f', 2));
    waitUntil([&] { return view->shownLineCount() == store.count(); }, 10);
    const double extraMiB = double(currentRss() - rssBefore) / double(MiB);
    printRow({QStringLiteral("10 Log view"), QStringLiteral("extra memory after %1 lines, MiB").arg(big),
              number(extraMiB), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("< 100"),
              extraMiB < 100,
              QStringLiteral("store's own count %1 MiB")
                  .arg(number(double(store.memoryBytes()) / double(MiB), 2))});

    std::vector<double> small, large;
    for (int round = 0; round < rounds; ++round) {
        small.push_back(smallRound());
        large.push_back(appendRound(store, RoundLines));
    }
    printRow({QStringLiteral("10 Log view"),
              QStringLiteral("append ns/line at %1 lines, median of %2").arg(big).arg(rounds),
              number(median(large), 0), QStringLiteral("%1 at 10 lines").arg(number(median(small), 0)),
              number(median(large) / median(small), 2), QStringLiteral("within noise of 10 lines (< 1.5)"),
              median(large) < median(small) * 1.5, QString(), spread(large, 0), spread(small, 0),
              spread(ratios(large, small), 2)});
    waitUntil([&] { return view->shownLineCount() == store.count(); }, 10);

    // Paint at the end, as a window following the flood does.
    auto paintMs = [&](int times, const std::function<void()> &before) {
        std::vector<double> ms;
        for (int i = 0; i < times; ++i) {
            before();
            const Clock::time_point start = Clock::now();
            view->viewport()->repaint();
            ms.push_back(secondsSince(start) * 1000);
        }
        return ms;
    };
    const std::vector<double> atEnd = paintMs(50, [] {});
    printRow({QStringLiteral("10 Log view"), QStringLiteral("paint ms at the end of %1 lines").arg(big),
              withSpread(atEnd, 3), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("< 16"),
              median(atEnd) < 16});
    // Anywhere in the log: mostly pages read back from the spill file.
    QScrollBar *vertical = view->verticalScrollBar();
    QRandomGenerator random(7);
    const std::vector<double> anywhere =
        paintMs(50, [&] { vertical->setValue(int(random.bounded(qint64(vertical->maximum()) + 1))); });
    printRow({QStringLiteral("10 Log view"), QStringLiteral("paint ms at random places of %1 lines").arg(big),
              withSpread(anywhere, 3), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("< 16"),
              median(anywhere) < 16});
    return 0;
}
