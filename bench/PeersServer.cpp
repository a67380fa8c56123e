// The server side of workload 5, in a process of its own so that its memory is its own: the server
// engine, listening on a free loopback port. Driven through stdin, one command a line:
//   count    answers "live <n>": connections opened and not yet closed
//   wait N   answers "listed <seconds>" once N connections are live
//   stop     stops the server, answers "stopped <seconds> <peak resident bytes>" and exits
// It starts by printing "port <port>".

#include "BenchSupport.h"

#include "server/TcpServer.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace bench;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    raiseFileLimit(1 << 20);
    tolvane::TcpServer server;
    server.setDownPath(QString::fromStdString(workFolder()));
    std::atomic<int> live{0};
    QObject::connect(
        &server, &tolvane::TcpServer::connectionOpened, &server, [&] { ++live; }, Qt::DirectConnection);
    QObject::connect(
        &server, &tolvane::TcpServer::connectionClosed, &server, [&] { --live; }, Qt::DirectConnection);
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
            while (live.load() < n || server.peerAddresses().size() < qsizetype(n))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::printf("listed %.3f\n", secondsSince(start));
        } else if (command == "stop") {
            const auto start = Clock::now();
            server.stop();
            const double elapsed = secondsSince(start);
            std::printf("stopped %.3f %lld\n", elapsed, peakRss());
            std::fflush(stdout);
            return 0;
        }
        std::fflush(stdout);
    }
    return 0;
}
