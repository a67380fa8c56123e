// Workload 17: discovery on the local network, beside an Avahi daemon of the driver's own (it runs
// itself through tests/discovery/with_daemon.sh: network, mount and process namespaces, the daemon on
// loopback alone). Three figures:
//   - a started `Marlet serve` appears in a browser: from spawning it to the browser's report;
//   - a stopped one is gone: from its SIGTERM to the browser's report;
//   - the window's longest UI stall while 50 servers are announced and withdrawn, with the time until
//     the Client tab's address box lists all 50.
// The peer of the first two is the daemon's own publisher, avahi-publish-service, timed the same way
// by the same browser, turn by turn with Tolvane.

#include "BenchSupport.h"

#include "app/ClientPage.h"
#include "app/FoundServers.h"
#include "app/MarletMain.h"
#include "discovery/Browser.h"

#include <QApplication>
#include <QComboBox>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>

using namespace bench;

namespace {

const QString Workload = QStringLiteral("17 Discovery");

// When the browser reported each name found and lost, taken on the discovery's thread.
class Reports
{
public:
    explicit Reports(tolvane::discovery::Browser &browser)
    {
        QObject::connect(
            &browser, &tolvane::discovery::Browser::found, &browser,
            [this](const tolvane::discovery::FoundServer &s) { note(m_found, s.name); },
            Qt::DirectConnection);
        QObject::connect(
            &browser, &tolvane::discovery::Browser::lost, &browser,
            [this](const QString &name) { note(m_lost, name); }, Qt::DirectConnection);
    }
    // Seconds from start until name was reported; negative when it was not within timeoutSeconds.
    double waitFound(const QString &name, Clock::time_point start) { return wait(m_found, name, start); }
    double waitLost(const QString &name, Clock::time_point start) { return wait(m_lost, name, start); }

private:
    void note(std::map<QString, Clock::time_point> &into, const QString &name)
    {
        std::lock_guard lock(m_mutex);
        into.try_emplace(name, Clock::now());
    }
    double wait(std::map<QString, Clock::time_point> &in, const QString &name, Clock::time_point start)
    {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (const auto it = in.find(name); it != in.end())
                    return seconds(it->second - start);
            }
            if (secondsSince(start) > 30)
                return -1;
            ::usleep(1000);
        }
    }
    std::mutex m_mutex;
    std::map<QString, Clock::time_point> m_found;
    std::map<QString, Clock::time_point> m_lost;
};

std::string hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return std::string(name).substr(0, std::string(name).find('.'));
}

void latencyRows()
{
    const std::string marlet = QCoreApplication::applicationDirPath().toStdString() + "/../app/Marlet";
    const std::string down = workFolder() + "discovery-down";
    useScratchHome(workFolder() + "discovery-home");
    tolvane::discovery::Browser browser;
    Reports reports(browser);
    browser.start();

    const int rounds = int(envNumber("BENCH_DISCOVERY_ROUNDS", 7));
    std::vector<double> appearT, appearP, goneT, goneP;
    for (int round = 0; round < rounds; ++round) {
        const std::string tolvaneName = "bench " + std::to_string(round);
        auto start = Clock::now();
        Child serve = spawn({marlet, "serve", "--port", "0", "--down", down, "--name", tolvaneName});
        const QString announced = QString::fromStdString(tolvaneName + "@" + hostName());
        appearT.push_back(reports.waitFound(announced, start));
        start = Clock::now();
        stopChild(serve);
        goneT.push_back(reports.waitLost(announced, start));

        const std::string peerName = "peer " + std::to_string(round);
        start = Clock::now();
        Child publisher = spawn({"avahi-publish-service", peerName, "_tolvane._tcp",
                                 std::to_string(20000 + round), "tls=0", "proto=1"});
        appearP.push_back(reports.waitFound(QString::fromStdString(peerName), start));
        start = Clock::now();
        stopChild(publisher);
        goneP.push_back(reports.waitLost(QString::fromStdString(peerName), start));
        note(QStringLiteral("round %1: appears %2 s (peer %3 s), gone %4 s (peer %5 s)")
                 .arg(round)
                 .arg(appearT.back(), 0, 'f', 3)
                 .arg(appearP.back(), 0, 'f', 3)
                 .arg(goneT.back(), 0, 'f', 3)
                 .arg(goneP.back(), 0, 'f', 3));
    }
    const auto row = [](const QString &measure, const std::vector<double> &t, const std::vector<double> &p) {
        const bool missed = std::any_of(t.begin(), t.end(), [](double v) { return v < 0; });
        const double worst = *std::max_element(t.begin(), t.end());
        printRow({Workload, measure, number(median(t), 3), number(median(p), 3),
                  number(median(ratios(t, p)), 2), QStringLiteral("≤ 2 s, every round"),
                  !missed && worst <= 2.0,
                  missed ? QStringLiteral("a round missed its report")
                         : QStringLiteral("slowest round %1 s").arg(worst, 0, 'f', 3),
                  spread(t, 3), spread(p, 3), spread(ratios(t, p), 2)});
    };
    row(QStringLiteral("started server shows in a browser (s)"), appearT, appearP);
    row(QStringLiteral("stopped server gone from a browser (s)"), goneT, goneP);
}

int foundRows(const QComboBox *box)
{
    int n = 0;
    for (int row = 0; row < box->count(); ++row)
        if (!box->itemData(row, tolvane::FoundServers::NameRole).toString().isEmpty())
            ++n;
    return n;
}

void stallRows()
{
    const int servers = int(envNumber("BENCH_DISCOVERY_SERVERS", 50));
    const int rounds = int(envNumber("BENCH_DISCOVERY_STALL_ROUNDS", 3));
    std::vector<double> stalls, listed, cleared;
    for (int round = 0; round < rounds; ++round) {
        tolvane::TMarletMainForm w;
        w.show();
        waitUntil([] { return false; }, 0.5); // the window's own start-up is not this figure
        Heartbeat heartbeat;
        const auto start = Clock::now();
        std::vector<Child> publishers;
        for (int i = 0; i < servers; ++i)
            publishers.push_back(
                spawn({"avahi-publish-service", "many " + std::to_string(round) + "-" + std::to_string(i),
                       "_tolvane._tcp", std::to_string(21000 + i), "tls=1", "proto=2"}));
        const bool all = waitUntil([&] { return foundRows(w.ClientIpEdit) == servers; }, 60);
        listed.push_back(all ? secondsSince(start) : -1);
        const auto stop = Clock::now();
        for (Child &p : publishers)
            ::kill(p.pid, SIGTERM);
        const bool none = waitUntil([&] { return foundRows(w.ClientIpEdit) == 0; }, 60);
        cleared.push_back(none ? secondsSince(stop) : -1);
        stalls.push_back(heartbeat.longestGapMs());
        for (Child &p : publishers)
            stopChild(p);
        note(QStringLiteral(
                 "round %1: all %2 listed after %3 s, gone %4 s after their stop, longest stall %5 ms "
                 "(%6 ms of it on the CPU)")
                 .arg(round)
                 .arg(servers)
                 .arg(listed.back(), 0, 'f', 3)
                 .arg(cleared.back(), 0, 'f', 3)
                 .arg(stalls.back(), 0, 'f', 1)
                 .arg(heartbeat.longestGapCpuMs(), 0, 'f', 1));
    }
    const double worst = *std::max_element(stalls.begin(), stalls.end());
    printRow({Workload,
              QStringLiteral("longest UI stall, %1 servers come and go (ms)").arg(servers),
              number(median(stalls), 1),
              {},
              {},
              QStringLiteral("< 100 ms"),
              worst < 100,
              QStringLiteral("worst round %1 ms").arg(worst, 0, 'f', 1),
              spread(stalls, 1)});
    printRow({Workload,
              QStringLiteral("all %1 in the address box (s)").arg(servers),
              number(median(listed), 2),
              {},
              {},
              {},
              false,
              QStringLiteral("gone after their stop: median %1 s").arg(median(cleared), 0, 'f', 2),
              spread(listed, 2)});
}

} // namespace

int main(int argc, char *argv[])
{
    if (!std::getenv("TOLVANE_OWN_DAEMON")) {
        // Beside a daemon of its own, in namespaces of its own; the wrapper says when it can't be had.
        const std::string wrapper = TOLVANE_SOURCE_DIR "/tests/discovery/with_daemon.sh";
        ::execl(wrapper.c_str(), wrapper.c_str(), argv[0], static_cast<char *>(nullptr));
        std::perror("with_daemon.sh");
        return 1;
    }
    setUpWindowEnvironment();
    QApplication app(argc, argv);
    latencyRows();
    stallRows();
    return 0;
}
