// Workload 2: the upload of workload 1 through the Client tab and the Server tab of one window
// (offscreen), with the progress bar and the log lines, while a heartbeat timer in the UI thread
// measures its longest stall. Against socat -b 32768 file to file, round by round in turn.

#include "BenchSupport.h"

#include "app/ClientPage.h"
#include "app/LogView.h"
#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/PercentBar.h"
#include "app/ServerPage.h"
#include "client/TcpClient.h"
#include "server/TcpServer.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>

#include <cstdio>
#include <unistd.h>

using namespace bench;

namespace {

QString lastLine(tolvane::LogView *memo)
{
    const int count = memo->lineCount();
    return count ? memo->line(count - 1) : QString();
}

} // namespace

int main(int argc, char *argv[])
{
    setUpWindowEnvironment();
    QApplication app(argc, argv);
    const qint64 size = envNumber("BENCH_UPLOAD_BYTES", GiB);
    const int rounds = int(envNumber("BENCH_UPLOAD_ROUNDS", 5));
    const UploadFiles files = prepareUploadFiles(size, "window-down");
    const std::string &source = files.source, &down = files.down, &received = files.received;

    tolvane::TMarletMainForm w;
    w.show();
    const QString port = QString::number(freePort());
    w.ServerPortEdit->setEditText(port);
    w.Server->ServerConnect(true);
    if (!w.TcpServer->isActive()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    // Received files go to the same file system as socat's, not to the folder beside the executable.
    w.TcpServer->setDownPath(QString::fromStdString(down));
    w.ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
    w.ClientPortEdit->setEditText(port);
    w.Client->ClientConnect(true);
    if (!waitUntil([&] { return w.TcpClient->isConnected() && w.MemoryData->recordCount() == 2; }, 10)) {
        std::fprintf(stderr, "client did not connect\n");
        return 1;
    }

    // Both logs are filled from the engines' threads: the last line of each is polled, and the time
    // taken when it first shows the end of the transfer.
    // Only lines added since the round began count: the last round's end is still the last line.
    Clock::time_point serverShown, clientShown;
    bool serverDone = false, clientDone = false;
    int serverBase = 0, clientBase = 0;
    const auto logsDone = [&] {
        if (!serverDone && w.ServerMsgMemo->lineCount() > serverBase &&
            lastLine(w.ServerMsgMemo) == QStringLiteral(":파일 받기 완료!")) {
            serverShown = Clock::now();
            serverDone = true;
        }
        if (!clientDone && w.ClientMsgMemo->lineCount() > clientBase &&
            lastLine(w.ClientMsgMemo) == QStringLiteral(":파일 보내기 완료!")) {
            clientShown = Clock::now();
            clientDone = true;
        }
        return serverDone && clientDone;
    };

    Heartbeat heartbeat;
    std::vector<double> tolvane, socat;
    double longestStall = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                ::unlink(received.c_str());
                serverDone = clientDone = false;
                serverBase = w.ServerMsgMemo->lineCount();
                clientBase = w.ClientMsgMemo->lineCount();
                w.ClientlProgress->setPosition(0);
                w.ClientMsgEdit->setText(QString::fromStdString(source));
                heartbeat.restart();
                const auto start = Clock::now();
                w.Client->ClientFileUpButtonClick();
                if (!waitUntil([&] { return logsDone() && w.ClientlProgress->position() == 100; }, 600)) {
                    std::fprintf(stderr, "upload through the window did not finish\n");
                    return 1;
                }
                const double elapsed = seconds(std::max(serverShown, clientShown) - start);
                const double stall = heartbeat.longestGapMs();
                longestStall = std::max(longestStall, stall);
                if (fileSize(received) != size ||
                    lastLine(w.ServerMsgMemo) != QStringLiteral(":파일 받기 완료!") ||
                    (round == 0 && !sameContent(source, received))) {
                    std::fprintf(stderr, "received file or log differs\n");
                    return 1;
                }
                tolvane.push_back(double(size) / MiB / elapsed);
                note(QStringLiteral("round %1 Tolvane window %2 s, %3 MiB/s, longest UI stall %4 ms")
                         .arg(round)
                         .arg(elapsed, 0, 'f', 3)
                         .arg(tolvane.back(), 0, 'f', 0)
                         .arg(stall, 0, 'f', 1));
                ::unlink(received.c_str());
            } else {
                socat.push_back(socatUploadRound(files, size, round, QStringLiteral("socat         ")));
            }
        }
    }
    w.Client->ClientConnect(false);
    w.Server->ServerConnect(false);

    const double t = median(tolvane), s = median(socat);
    printRow({QStringLiteral("2 Upload, window (%1 MiB)").arg(size / MiB),
              QStringLiteral("MiB/s, median of %1").arg(rounds), number(t, 0), number(s, 0), number(t / s, 2),
              QStringLiteral(">= 0.90"), t / s >= 0.9, QString(), spread(tolvane, 0), spread(socat, 0),
              spread(ratios(tolvane, socat), 2)});
    printRow({QStringLiteral("2 Upload, window"), QStringLiteral("longest UI stall, ms"),
              number(longestStall, 0), QString(), QString(), QStringLiteral("< 100"), longestStall < 100});
    return 0;
}
