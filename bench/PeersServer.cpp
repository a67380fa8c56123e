// The server side of workload 5, in a process of its own so that its memory is its own: the server
// engine, listening on a free loopback port. Driven through stdin, one command a line:
//   count    answers "live <n>": connections opened and not yet closed
//   wait N   answers "listed <seconds>" once N connections are live, or after 120 s
//            "short <live> <opened> <closed> <refused> <reason of the first refusal>"
//   stop     stops the server, answers "stopped <seconds> <peak resident bytes> <CPU seconds of the
//            process during the stop>" and exits
// It starts by printing "port <port>".

#include "BenchSupport.h"

#include "server/TcpServer.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>

using namespace bench;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    raiseFileLimit(1 << 20);
    tolvane::TcpServer server;
    server.setDownPath(QString::fromStdString(workFolder()));
    std::atomic<int> live{0}, opened{0}, closed{0}, refused{0};
    QObject::connect(
        &server, &tolvane::TcpServer::connectionOpened, &server,
        [&] {
            ++live;
            ++opened;
        },
        Qt::DirectConnection);
    QObject::connect(
        &server, &tolvane::TcpServer::connectionClosed, &server,
        [&] {
            --live;
            ++closed;
        },
        Qt::DirectConnection);
    // A connection the server could not keep (no thread for it): counted, and the first reason kept.
    std::mutex reasonMutex;
    QString firstRefusal;
    QObject::connect(
        &server, &tolvane::TcpServer::connectionRefused, &server,
        [&](const QString &, const QString &reason) {
            std::lock_guard<std::mutex> lock(reasonMutex);
            if (refused++ == 0)
                firstRefusal = reason;
        },
        Qt::DirectConnection);
    server.start(0);
    std::printf("port %u\n", unsigned(server.port()));
    std::fflush(stdout);

    std::string command;
    while (std::cin >> command) {
        if (command == "count") {
            std::printf("live %d\n", live.load());
        } else if (command == "wait") {
            int n = 0;
            std::cin >> n;
            const auto start = Clock::now();
            while ((live.load() < n || server.peerAddresses().size() < qsizetype(n)) &&
                   secondsSince(start) < 120)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (live.load() >= n) {
                std::printf("listed %.3f\n", secondsSince(start));
            } else {
                std::lock_guard<std::mutex> lock(reasonMutex);
                std::printf("short %d %d %d %d %s\n", live.load(), opened.load(), closed.load(),
                            refused.load(), firstRefusal.toUtf8().constData());
            }
        } else if (command == "stop") {
            const auto cpu = [] {
                rusage usage{};
                ::getrusage(RUSAGE_SELF, &usage);
                return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            };
            const double cpuBefore = cpu();
            const auto start = Clock::now();
            server.stop();
            const double elapsed = secondsSince(start);
            std::printf("stopped %.3f %lld %.3f\n", elapsed, peakRss(), cpu() - cpuBefore);
            std::fflush(stdout);
            return 0;
        }
        std::fflush(stdout);
    }
    return 0;
}
