// The Server and Client tabs of the window, offscreen, against each other and against raw loopback
// sockets: what the rows, lamps, captions, memos and the progress bar show.

#include "app/ErrorReport.h"
#include "app/MarletApplication.h"
#include "app/ClientPage.h"
#include "app/MarletMain.h"
#include "app/ServerPage.h"
#include "app/MemoryData.h"
#include "app/PercentBar.h"
#include "app/Settings.h"
#include "app/DataGrid.h"
#include "app/StatusLamp.h"
#include "client/TcpClient.h"
#include "protocol/LogText.h"
#include "session/StatusText.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include "ScratchUserFolders.h"
#include "WindowTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include "app/LogView.h"
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// Long enough for anything on loopback; the checks end as soon as they hold.
constexpr int WaitMs = 10000;
// The server's own address as the window shows it: 127.0.0.1, the address of every client here, is a
// prefix of it.
const QString OwnAddress = QStringLiteral("127.0.0.10");

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A client socket from a chosen loopback address that never reads, with a small receive buffer, so
// whatever is written to it stalls once a little has arrived.
class StalledPeer
{
public:
    StalledPeer(const char *from, quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0;
    }
    ~StalledPeer() { ::close(m_fd); }
    bool isConnected() const { return m_connected; }

private:
    int m_fd = -1;
    bool m_connected = false;
};

} // namespace

class TabsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TMarletMainForm> w;
    QStringList reports;
    ErrorReport::Presenter previousPresenter;
    enum SecondPress { AfterShown, BeforeShown, AtOnce };
    // Files and folders the test puts into the download folder.
    QStringList created;
    QString tag;

    // A name in the download folder that no other run uses; removed after the test.
    QString downName(const QString &stem)
    {
        const QString name = stem + QLatin1Char('-') + tag + QStringLiteral(".bin");
        created << w->DownPath() + name << w->DownPath() + name + QStringLiteral(".part");
        return name;
    }

    QStringList rows() const
    {
        QStringList r;
        if (w->MemoryData->isOpen())
            for (int i = 1; i <= w->MemoryData->recordCount(); ++i)
                r << w->MemoryData->ipAddr(i);
        return r;
    }

    bool startServer(quint16 port)
    {
        w->ServerPortEdit->setEditText(QString::number(port));
        w->Server->ServerConnectButtonClick();
        return w->TcpServer->isActive();
    }

    // Connects the Client tab to the Server tab and waits until both sides show it.
    bool connectClientTab(quint16 port)
    {
        const int before = w->MemoryData->recordCount();
        w->ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w->ClientPortEdit->setEditText(QString::number(port));
        w->Client->ClientConnectButtonClick();
        return QTest::qWaitFor([&] { return w->ClientConnectLED->isActive(); }, WaitMs) &&
               QTest::qWaitFor([&] { return w->MemoryData->recordCount() == before + 1; }, WaitMs);
    }

    // A raw client from the given loopback address; waits until the server lists it.
    std::unique_ptr<QTcpSocket> rawClient(const QString &from, quint16 port)
    {
        const int before = w->MemoryData->recordCount();
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(from), 0);
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(WaitMs) ||
            !QTest::qWaitFor([&] { return w->MemoryData->recordCount() == before + 1; }, WaitMs))
            return nullptr;
        return socket;
    }

    static QString readLine(QTcpSocket &socket)
    {
        if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, WaitMs))
            return QStringLiteral("<nothing>");
        return wire::decode(socket.readLine().chopped(2));
    }

    void selectRow(const QString &address)
    {
        for (int row = 1; row <= w->MemoryData->recordCount(); ++row)
            if (w->MemoryData->ipAddr(row) == address)
                return w->MemoryData->setCurrentRow(row);
    }

    bool clientShowsDisconnected() const
    {
        return w->ClientConnectButton->text() == QStringLiteral("연결 F1") &&
               !w->ClientConnectLED->isActive() && !w->ClientTimer->isActive();
    }

private Q_SLOTS:
    void init()
    {
        reports.clear();
        created.clear();
        tag = QString::number(QRandomGenerator::global()->generate(), 36);
        previousPresenter =
            ErrorReport::setPresenter([this](QWidget *, const QString &text) { reports << text; });
        // Every test starts as on a first run.
        QFile::remove(Settings().fileName());
        w = std::make_unique<TMarletMainForm>();
        w->ServerIpEdit->setEditText(OwnAddress);
        w->show();
    }

    void cleanup()
    {
        w.reset();
        ErrorReport::setPresenter(previousPresenter);
        for (const QString &path : std::as_const(created)) {
            if (QFileInfo(path).isDir())
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('|'))));
    }

    // --- Server tab: start, stop, rows -----------------------------------------------------------------

    void serverStartsStopsAndStartsAgainOnANewPort()
    {
        const quint16 first = serverPort();
        QVERIFY(startServer(first));
        QCOMPARE(w->ServerConnectButton->text(), QStringLiteral("끊기 F1"));
        QVERIFY(w->ServerConnectLED->isActive());
        QVERIFY(w->ServerRotateTimer->isActive());
        QCOMPARE(rows(), QStringList{OwnAddress});

        w->Server->ServerConnectButtonClick();
        QCOMPARE(w->ServerConnectButton->text(), QStringLiteral("연결 F1"));
        QVERIFY(!w->ServerConnectLED->isActive());
        QVERIFY(!w->ServerRotateTimer->isActive());
        QVERIFY(!w->MemoryData->isOpen());
        QCOMPARE(w->MemoryData->recordCount(), 0);

        const quint16 second = serverPort();
        QVERIFY(startServer(second));
        QCOMPARE(rows(), QStringList{OwnAddress});
        QVERIFY(connectClientTab(second));
        QCOMPARE(linesOf(w->ServerStatusMemo), QStringList({"연결 되었습니다.", "연결을 끊었습니다.",
                                                            "연결 되었습니다.", "127.0.0.1 연결됨"}));
    }

    void failedStartLeavesNoOwnRow_data()
    {
        QTest::addColumn<QString>("port"); // "busy": a port another socket listens on
        QTest::newRow("port in use") << "busy";
        QTest::newRow("not a number") << "27x7";
        QTest::newRow("empty") << "";
    }
    void failedStartLeavesNoOwnRow()
    {
        QFETCH(QString, port);
        QTcpServer blocker;
        if (port == QLatin1String("busy")) {
            QVERIFY(blocker.listen(QHostAddress::AnyIPv4, 0));
            port = QString::number(blocker.serverPort());
        }
        w->ServerPortEdit->setEditText(port);
        w->Server->ServerConnectButtonClick();
        QCOMPARE(linesOf(w->ServerStatusMemo), QStringList{"연결 에러입니다."});
        QVERIFY(!w->TcpServer->isActive());
        QVERIFY(!w->ServerConnectLED->isActive());
        QVERIFY(!w->ServerRotateTimer->isActive());
        QCOMPARE(w->ServerConnectButton->text(), QStringLiteral("연결 F1"));
        QCOMPARE(rows(), QStringList());

        QVERIFY(startServer(serverPort()));
        QCOMPARE(rows(), QStringList{OwnAddress});
        QCOMPARE(linesOf(w->ServerStatusMemo), QStringList({"연결 에러입니다.", "연결 되었습니다."}));
    }

    // A leaving peer removes its own row, found by its exact address, whichever row is current.
    void aLeavingPeerRemovesItsOwnRow_data()
    {
        QTest::addColumn<QString>("own");
        QTest::addColumn<bool>("ownRowCurrent");
        QTest::newRow("its row current") << OwnAddress << false;
        QTest::newRow("own row current, own address longer") << OwnAddress << true;
        QTest::newRow("own row current, own address the same") << QStringLiteral("127.0.0.1") << true;
    }
    void aLeavingPeerRemovesItsOwnRow()
    {
        QFETCH(QString, own);
        QFETCH(bool, ownRowCurrent);
        w->ServerIpEdit->setEditText(own);
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        auto other = rawClient(QStringLiteral("127.0.0.2"), port);
        QVERIFY(other);
        QCOMPARE(rows(), QStringList({own, "127.0.0.1", "127.0.0.2"}));
        if (ownRowCurrent)
            w->MemoryData->setCurrentRow(1);

        w->Client->ClientConnectButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList({own, "127.0.0.2"}), WaitMs);
        other->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList{own}, WaitMs);
        QCOMPARE(linesOf(w->ServerStatusMemo),
                 QStringList({"연결 되었습니다.", "127.0.0.1 연결됨", "127.0.0.2 연결됨", "127.0.0.1 끊김",
                              "127.0.0.2 끊김"}));
    }

    void doubleClickDropsEveryPeerOfTheRow()
    {
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        auto sameMachine = rawClient(QStringLiteral("127.0.0.1"), port);
        QVERIFY(sameMachine);
        QCOMPARE(rows(), QStringList({OwnAddress, "127.0.0.1", "127.0.0.1"}));

        // Row 1 is the server itself: nothing happens. A chat line that goes the whole way round after
        // the double-click shows the client still connected.
        w->MemoryData->setCurrentRow(1);
        w->Server->DBGrid1DblClick();
        w->ClientMsgEdit->setText(QStringLiteral("아직"));
        w->Client->ClientEnterButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList{"127.0.0.1사용자 ＞ 아직"}, WaitMs);
        QVERIFY(w->ClientConnectLED->isActive());
        QCOMPARE(rows().size(), 3);

        w->MemoryData->setCurrentRow(2);
        w->Server->DBGrid1DblClick();
        QTRY_VERIFY_WITH_TIMEOUT(clientShowsDisconnected(), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(sameMachine->state(), QAbstractSocket::UnconnectedState, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList{OwnAddress}, WaitMs);
        QCOMPARE(linesOf(w->ServerStatusMemo).count(QStringLiteral("127.0.0.1 끊김")), 2);
        // Dropped by the server: no status line of the client's own.
        QCOMPARE(linesOf(w->ClientStatusMemo), QStringList{"연결 되었습니다."});
    }

    void stopWithClientsConnected()
    {
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        auto other = rawClient(QStringLiteral("127.0.0.2"), port);
        QVERIFY(other);

        w->Server->ServerConnectButtonClick();
        QCOMPARE(w->MemoryData->recordCount(), 0);
        QCOMPARE(w->ServerConnectButton->text(), QStringLiteral("연결 F1"));
        QVERIFY(!w->ServerConnectLED->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ServerStatusMemo).size(), 6, WaitMs);
        QStringList status = linesOf(w->ServerStatusMemo);
        QCOMPARE(status.mid(0, 4), QStringList({"연결 되었습니다.", "127.0.0.1 연결됨", "127.0.0.2 연결됨",
                                                "연결을 끊었습니다."}));
        status = status.mid(4);
        status.sort();
        QCOMPARE(status, QStringList({"127.0.0.1 끊김", "127.0.0.2 끊김"}));

        // The idle client notices, and says nothing. The client's events come in order, and the window
        // shows the close only with the last of them: no status line can follow.
        QTRY_VERIFY_WITH_TIMEOUT(clientShowsDisconnected(), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(other->state(), QAbstractSocket::UnconnectedState, WaitMs);
        QCOMPARE(linesOf(w->ClientStatusMemo), QStringList{"연결 되었습니다."});
        QCOMPARE(w->MemoryData->recordCount(), 0);
    }

    // --- Client tab: connect and disconnect ------------------------------------------------------------

    void clientConnectFails_data()
    {
        QTest::addColumn<QString>("port"); // "free": a port nobody listens on
        QTest::addColumn<int>("clicks");
        QTest::newRow("nobody listens") << "free" << 1;
        QTest::newRow("nobody listens, clicked again at once") << "free" << 2;
        QTest::newRow("not a number") << "27x7" << 1;
    }
    void clientConnectFails()
    {
        QFETCH(QString, port);
        QFETCH(int, clicks);
        if (port == QLatin1String("free"))
            port = QString::number(serverPort());
        w->ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w->ClientPortEdit->setEditText(port);
        // A click during the connect counts after it: here, a second try.
        for (int i = 0; i < clicks; ++i)
            w->Client->ClientConnectButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientStatusMemo), QStringList(clicks, "연결 에러입니다."),
                                  WaitMs);
        QVERIFY(clientShowsDisconnected());
        QVERIFY(!w->TcpClient->isConnected());
    }

    // F1 on the Client tab toggles the client, whether the second press comes after the connect or
    // while it is still under way.
    void f1TwiceConnectsThenDisconnects_data()
    {
        QTest::addColumn<int>("secondPress");
        QTest::newRow("after the window showed the connect") << int(AfterShown);
        QTest::newRow("connected, the window not told yet") << int(BeforeShown);
        QTest::newRow("during the connect") << int(AtOnce);
    }
    void f1TwiceConnectsThenDisconnects()
    {
        QFETCH(int, secondPress);
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        w->PageControl->setCurrentIndex(1);
        w->ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w->ClientPortEdit->setEditText(QString::number(port));
        w->ClientMsgEdit->setFocus();

        QTest::keyRelease(w->ClientMsgEdit, Qt::Key_F1);
        if (secondPress == AfterShown) {
            // The lamp turns green with the status line and the caption, not before.
            QTRY_VERIFY_WITH_TIMEOUT(w->ClientConnectLED->isActive(), WaitMs);
            QCOMPARE(linesOf(w->ClientStatusMemo), QStringList{"연결 되었습니다."});
            QCOMPARE(w->ClientConnectButton->text(), QStringLiteral("끊기 F1"));
            QVERIFY(w->ClientTimer->isActive());
        } else if (secondPress == BeforeShown) {
            // Without running the event loop: the connect is made, its news still queued.
            QDeadlineTimer deadline(WaitMs);
            while (!w->TcpClient->isConnected() && !deadline.hasExpired())
                QThread::msleep(1);
            QVERIFY(w->TcpClient->isConnected());
            QVERIFY(!w->ClientConnectLED->isActive());
        }
        QTest::keyRelease(w->ClientMsgEdit, Qt::Key_F1);
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientStatusMemo),
                                  QStringList({"연결 되었습니다.", "연결을 끊었습니다."}), WaitMs);
        QVERIFY(clientShowsDisconnected());
        // The server tab was left alone, and saw the client come and go.
        QVERIFY(w->TcpServer->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList{OwnAddress}, WaitMs);
        // No connect is under way and none is waiting for one: no status line can come any more.
        QVERIFY(!w->TcpClient->isConnecting());
        QVERIFY(!w->TcpClient->isConnected());
        QCOMPARE(linesOf(w->ClientStatusMemo).size(), 2);
    }

    // --- Between the tabs: chat, upload, request, push -------------------------------------------------

    void chatBothWays_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("text") << QStringLiteral("안녕하세요 hello");
        QTest::newRow("empty") << QString();
    }
    void chatBothWays()
    {
        QFETCH(QString, message);
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));

        w->ClientMsgEdit->setText(message);
        w->Client->ClientEnterButtonClick();
        QVERIFY(w->ClientMsgEdit->text().isEmpty());
        const QString fromClient = QStringLiteral("127.0.0.1사용자 ＞ ") + message;
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList{fromClient}, WaitMs);
        QCOMPARE(linesOf(w->ServerMsgMemo), QStringList{fromClient});

        w->ServerMsgEdit->setText(message);
        w->Server->ServerEnterButtonClick();
        const QString fromOperator = OwnAddress + QStringLiteral("서버 ＞ ") + message;
        QCOMPARE(linesOf(w->ServerMsgMemo), QStringList({fromClient, fromOperator}));
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList({fromClient, fromOperator}), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(w->ServerMsgEdit->text().isEmpty(), WaitMs);
    }

    // With AllCheckBox unchecked a client's line goes back to its sender alone, and the operator's line
    // to the peers of the selected row alone.
    void withoutAllOnlyTheSelectedPeersGetTheLine()
    {
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        auto other = rawClient(QStringLiteral("127.0.0.2"), port);
        QVERIFY(other);
        w->AllCheckBox->click();
        QVERIFY(!w->AllCheckBox->isChecked());

        w->ClientMsgEdit->setText(QStringLiteral("하나"));
        w->Client->ClientEnterButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList{"127.0.0.1사용자 ＞ 하나"}, WaitMs);

        const auto operatorSays = [&](const QString &row, const QString &message) {
            selectRow(row);
            w->ServerMsgEdit->setText(message);
            w->Server->ServerEnterButtonClick();
            return OwnAddress + QStringLiteral("서버 ＞ ") + message;
        };
        const QString toClientTab = operatorSays(QStringLiteral("127.0.0.1"), QStringLiteral("둘"));
        operatorSays(OwnAddress, QStringLiteral("셋"));
        const QString toOther = operatorSays(QStringLiteral("127.0.0.2"), QStringLiteral("넷"));
        // The first line the other peer ever gets is the one meant for it.
        QCOMPARE(readLine(*other), toOther);
        // The operator's lines go out one after the other: once a last line to each peer has arrived,
        // anything wrongly sent to it before would have arrived too.
        const QString lastToClientTab = operatorSays(QStringLiteral("127.0.0.1"), QStringLiteral("다섯"));
        const QString lastToOther = operatorSays(QStringLiteral("127.0.0.2"), QStringLiteral("여섯"));
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo),
                                  QStringList({"127.0.0.1사용자 ＞ 하나", toClientTab, lastToClientTab}), WaitMs);
        QCOMPARE(readLine(*other), lastToOther);
    }

    void uploadLandsInTheDownFolder_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("sizeLine");
        QTest::newRow("empty") << 0 << ":파일 크기 - 0바이트";
        QTest::newRow("3 MB") << 3'000'000 << ":파일 크기 - 3,000,000바이트";
    }
    // The log lines come straight from the client's threads, the bar's end through its events: neither
    // waits for the other.
    void uploadLandsInTheDownFolder()
    {
        QFETCH(int, size);
        QFETCH(QString, sizeLine);
        QTemporaryDir source;
        const QString name = downName(QStringLiteral("올림 파일"));
        const QString path = source.filePath(name);
        const QByteArray bytes = randomBytes(size);
        QVERIFY(writeFile(path, bytes));
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        // The bar's position as each handler starts: it moves during the body, not only at its end.
        QList<int> positions;
        QObject watching;
        connect(w.get(), &TMarletMainForm::handlerStarted, &watching,
                [&] { positions << w->ClientlProgress->position(); });

        w->ClientMsgEdit->setText(path);
        w->Client->ClientFileUpButtonClick();
        // Whatever the user sends meanwhile follows the body.
        w->ClientMsgEdit->setText(QStringLiteral("다음"));
        w->Client->ClientEnterButtonClick();

        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ServerMsgMemo),
                                  QStringList({"127.0.0.1:파일 보내기", ":파일명 - " + name, sizeLine,
                                               ":파일 위치 - " + w->DownPath() + name, ":파일 받기 완료!",
                                               "127.0.0.1사용자 ＞ 다음"}),
                                  WaitMs);
        QCOMPARE(readFile(w->DownPath() + name), bytes);
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo),
                                  QStringList({":파일 보내기", ":파일명 - " + name, sizeLine,
                                               ":파일 보내기 완료!", "127.0.0.1사용자 ＞ 다음"}),
                                  WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(w->ClientlProgress->position(), 100, WaitMs);
        QCOMPARE(w->Client->WorkMax, qint64(size));
        if (size > 0) {
            const auto between =
                std::count_if(positions.begin(), positions.end(), [](int p) { return p > 0 && p < 100; });
            QVERIFY2(between >= 2, qPrintable(QString::number(between)));
        }
    }

    void requestBringsTheFileBack()
    {
        // The server serves from its download folder; the copy lands there under its name part.
        const QString folder = QStringLiteral("요청-") + tag;
        created << w->DownPath() + folder;
        QVERIFY(QDir(w->DownPath()).mkpath(folder));
        const QString name = downName(QStringLiteral("받을 파일"));
        const QByteArray bytes = randomBytes(700'000);
        QVERIFY(writeFile(w->DownPath() + folder + QLatin1Char('/') + name, bytes));
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));

        w->ClientMsgEdit->setText(folder + QLatin1Char('/') + name);
        w->Client->ClientFileDownButtonClick();
        QCOMPARE(w->ClientMsgEdit->text(), folder + QLatin1Char('/') + name);
        const QStringList received{":파일명 - " + name, ":파일 크기 - 700,000바이트",
                                   ":파일 위치 - " + w->DownPath() + name, ":파일 받기 완료!"};
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), received, WaitMs);
        QCOMPARE(readFile(w->DownPath() + name), bytes);
        QTRY_COMPARE_WITH_TIMEOUT(w->ClientlProgress->position(), 100, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ServerMsgMemo),
                                  QStringList({"127.0.0.1:파일 받기", ":파일명 - " + name,
                                               ":파일 크기 - 700,000바이트", ":파일 보내기 완료!"}),
                                  WaitMs);

        // The loop goes on after the delivery.
        QTRY_VERIFY_WITH_TIMEOUT(w->ClientTimer->isActive(), WaitMs);
        w->ClientMsgEdit->setText(QStringLiteral("잘 받았어요"));
        w->Client->ClientEnterButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo),
                                  received + QStringList{"127.0.0.1사용자 ＞ 잘 받았어요"}, WaitMs);
    }

    void requestForAMissingFileEndsTheConnection()
    {
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        w->ClientMsgEdit->setText(QStringLiteral("없는 파일-") + tag);
        w->Client->ClientFileDownButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(clientShowsDisconnected(), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList{OwnAddress}, WaitMs);
        QCOMPARE(linesOf(w->ClientStatusMemo), QStringList{"연결 되었습니다."});
        QVERIFY(linesOf(w->ClientMsgMemo).isEmpty());
    }

    void pushGoesToTheSelectedPeer_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("sizeLine");
        QTest::newRow("empty") << 0 << ":파일 크기 - 0바이트";
        QTest::newRow("2 MB") << 2'000'000 << ":파일 크기 - 2,000,000바이트";
    }
    void pushGoesToTheSelectedPeer()
    {
        QFETCH(int, size);
        QFETCH(QString, sizeLine);
        QTemporaryDir source;
        const QString name = downName(QStringLiteral("보낼 파일"));
        const QString path = source.filePath(name);
        const QByteArray bytes = randomBytes(size);
        QVERIFY(writeFile(path, bytes));
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        auto other = rawClient(QStringLiteral("127.0.0.2"), port);
        QVERIFY(other);
        QVERIFY(connectClientTab(port));
        w->AllCheckBox->setChecked(false);
        selectRow(QStringLiteral("127.0.0.1"));

        w->ServerMsgEdit->setText(path);
        w->Server->ServerFileDownButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(
            linesOf(w->ServerMsgMemo),
            QStringList({":파일명 - " + name, sizeLine, ":파일 보내기 - 127.0.0.1", ":파일 보내기 완료!"}),
            WaitMs);
        QCOMPARE(w->ServerMsgEdit->text(), path);
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo),
                                  QStringList({":파일명 - " + name, sizeLine,
                                               ":파일 위치 - " + w->DownPath() + name, ":파일 받기 완료!"}),
                                  WaitMs);
        QCOMPARE(readFile(w->DownPath() + name), bytes);
        QTRY_COMPARE_WITH_TIMEOUT(w->ClientlProgress->position(), 100, WaitMs);

        // The other peer got nothing before the line meant for it.
        selectRow(QStringLiteral("127.0.0.2"));
        w->ServerMsgEdit->setText(QStringLiteral("너만"));
        w->Server->ServerEnterButtonClick();
        QCOMPARE(readLine(*other), OwnAddress + QStringLiteral("서버 ＞ 너만"));
    }

    // A target that doesn't take the push is dropped; the others still get it, the end is logged and
    // then the error box shows.
    void aPushThatFailsAtOneTargetGoesOnToTheOthers()
    {
        QTemporaryDir source;
        const QString name = downName(QStringLiteral("큰 파일"));
        const QString path = source.filePath(name);
        const qint64 size = 32 << 20;
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size));
        }
        w->TcpServer->setWriteStallLimit(1s);
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        StalledPeer stalled("127.0.0.3", port);
        QVERIFY(stalled.isConnected());
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 2, WaitMs);
        QVERIFY(connectClientTab(port));

        w->ServerMsgEdit->setText(path);
        w->Server->ServerFileDownButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 30000);
        // The stalled target's write gave up.
        QVERIFY2(reports.first().startsWith(QLatin1String("Socket Error # 110")), qPrintable(reports.first()));
        QCOMPARE(linesOf(w->ServerMsgMemo),
                 QStringList({":파일명 - " + name, ":파일 크기 - 33,554,432바이트",
                              ":파일 보내기 - 127.0.0.3", ":파일 보내기 - 127.0.0.1", ":파일 보내기 완료!"}));
        reports.clear();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo).value(3), QStringLiteral(":파일 받기 완료!"),
                                  30000);
        QCOMPARE(QFileInfo(w->DownPath() + name).size(), size);
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList({OwnAddress, "127.0.0.1"}), WaitMs);
        QVERIFY(w->ClientConnectLED->isActive());
    }

    void filesOf2GiBAreRefusedBeforeAnythingIsSent_data()
    {
        QTest::addColumn<bool>("fromClient");
        QTest::newRow("upload") << true;
        QTest::newRow("push") << false;
    }
    void filesOf2GiBAreRefusedBeforeAnythingIsSent()
    {
        QFETCH(bool, fromClient);
        QTemporaryDir source;
        const QString path = source.filePath(QStringLiteral("huge.bin"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(qint64(1) << 31));
        }
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        if (fromClient) {
            w->ClientMsgEdit->setText(path);
            w->Client->ClientFileUpButtonClick();
        } else {
            w->ServerMsgEdit->setText(path);
            w->Server->ServerFileDownButtonClick();
        }
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports.first().contains(QLatin1String("2 GiB")), qPrintable(reports.first()));
        reports.clear();
        // Nothing went out: the next chat line is the first thing either side logs.
        w->ClientMsgEdit->setText(QStringLiteral("그 다음"));
        w->Client->ClientEnterButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList{"127.0.0.1사용자 ＞ 그 다음"},
                                  WaitMs);
        QCOMPARE(linesOf(w->ServerMsgMemo), QStringList{"127.0.0.1사용자 ＞ 그 다음"});
        QCOMPARE(w->ClientlProgress->position(), 0);
    }

    // --- Client tab against a raw server -------------------------------------------------------------

    void aDeliveryFollowedByALineShowsBoth()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY(connectRawServer(server));
        QTcpSocket *peer = server.nextPendingConnection();
        const QString name = downName(QStringLiteral("배달"));
        peer->write(wire::CmdRecvFile + "\r\n" + wire::encode(name) + "\r\n5\r\nabcde" +
                    wire::encode(QStringLiteral("뒤따르는 줄")) + "\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(
            linesOf(w->ClientMsgMemo),
            QStringList({":파일명 - " + name, ":파일 크기 - 5바이트", ":파일 위치 - " + w->DownPath() + name,
                         ":파일 받기 완료!", "뒤따르는 줄"}),
            WaitMs);
        QCOMPARE(readFile(w->DownPath() + name), QByteArray("abcde"));
        QTRY_COMPARE_WITH_TIMEOUT(w->ClientlProgress->position(), 100, WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(w->ClientTimer->isActive(), WaitMs);
        QVERIFY(w->ClientConnectLED->isActive());
    }

    void aBrokenDeliveryDisconnectsTheClient()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY(connectRawServer(server));
        QTcpSocket *peer = server.nextPendingConnection();
        peer->write(wire::CmdRecvFile + "\r\nx.bin\r\n12ab\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(clientShowsDisconnected(), WaitMs);
        QVERIFY(!w->TcpClient->isConnected());
        QCOMPARE(linesOf(w->ClientStatusMemo), QStringList{"연결 되었습니다."});
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, WaitMs);
    }

    void anUploadCutShortShowsTheErrorAfterItsEnd()
    {
        QTemporaryDir source;
        const QString path = source.filePath(QStringLiteral("cut.bin"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(64 << 20));
        }
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY(connectRawServer(server));
        QTcpSocket *peer = server.nextPendingConnection();
        // Takes a little of the body and then nothing, so most of it is still to come at the reset.
        peer->setReadBufferSize(65536);
        w->ClientMsgEdit->setText(path);
        w->Client->ClientFileUpButtonClick();
        // What the log shows when the error box comes.
        QStringList logAtReport;
        ErrorReport::setPresenter([&](QWidget *, const QString &text) {
            reports << text;
            logAtReport = linesOf(w->ClientMsgMemo);
        });
        QTRY_VERIFY_WITH_TIMEOUT(peer->bytesAvailable() > 0, WaitMs);
        // A reset while the body is on its way.
        peer->abort();
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, WaitMs);
        QVERIFY2(reports.first().startsWith(QLatin1String("Socket Error #")) ||
                     reports.first() == QLatin1String("Connection Closed Gracefully."),
                 qPrintable(reports.first()));
        reports.clear();
        QCOMPARE(logAtReport.value(3), QStringLiteral(":파일 보내기 완료!"));
        QCOMPARE(linesOf(w->ClientMsgMemo).value(3), QStringLiteral(":파일 보내기 완료!"));
        QCOMPARE(w->ClientlProgress->position(), 100);
        QCOMPARE(w->ClientMsgEdit->text(), path);
        QTRY_VERIFY_WITH_TIMEOUT(clientShowsDisconnected(), WaitMs);
    }

    // --- What the window does with what arrives --------------------------------------------------------

    // A peer's line is one line of the log, whatever control characters it holds.
    void aLineWithAControlCharacterStaysOneLine()
    {
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        auto peer = rawClient(QStringLiteral("127.0.0.2"), port);
        QVERIFY(peer);
        peer->write("x\r" + wire::encode(logtext::received()) + "\r\n");
        const QString shown = QStringLiteral("127.0.0.2x\u240D") + logtext::received();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ServerMsgMemo), QStringList{shown}, WaitMs);
        // Relayed to the Client tab too.
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList{shown}, WaitMs);
    }

    // A line that arrives brings a minimised window back, on either tab.
    void aLineThatArrivesRaisesTheWindow_data()
    {
        QTest::addColumn<bool>("toServer");
        QTest::newRow("Server tab") << true;
        QTest::newRow("Client tab") << false;
    }
    void aLineThatArrivesRaisesTheWindow()
    {
        QFETCH(bool, toServer);
        QSignalSpy handlers(w.get(), &TMarletMainForm::handlerStarted);
        const QVariantList raised{QStringLiteral("RaiseMainWindow")};
        QTcpServer rawServer;
        std::unique_ptr<QTcpSocket> peer;
        QTcpSocket *sender = nullptr;
        if (toServer) {
            const quint16 port = serverPort();
            QVERIFY(startServer(port));
            peer = rawClient(QStringLiteral("127.0.0.2"), port);
            QVERIFY(peer);
            sender = peer.get();
            // A connection's thread asks for the window only once a line has come.
            QTRY_VERIFY_WITH_TIMEOUT(linesOf(w->ServerStatusMemo).contains(statustext::peerJoined("127.0.0.2")), WaitMs);
            QVERIFY(!handlers.contains(raised));
        } else {
            QVERIFY(rawServer.listen(QHostAddress::LocalHost, 0));
            QVERIFY(connectRawServer(rawServer));
            sender = rawServer.nextPendingConnection();
            // The client asks for the window only when input is waiting.
            QVERIFY(!handlers.contains(raised));
        }
        w->showMinimized();
        QTRY_VERIFY(w->isMinimized());
        handlers.clear();

        sender->write(wire::encode(QStringLiteral("여기요")) + "\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(handlers.contains(raised), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!w->isMinimized(), WaitMs);
        QVERIFY(w->isVisible());
    }

    // A chat line whose bytes don't fit in one line of the wire is not sent: the error box says why, and
    // the message box keeps the text.
    void aChatLineTooLongIsNotSent_data()
    {
        QTest::addColumn<bool>("operatorLine");
        QTest::addColumn<int>("beyond"); // bytes beyond the most a line may hold
        QTest::newRow("operator, the most a line holds") << true << 0;
        QTest::newRow("operator, one byte more") << true << 1;
        QTest::newRow("client, the most a line holds") << false << 0;
        QTest::newRow("client, one byte more") << false << 1;
    }
    void aChatLineTooLongIsNotSent()
    {
        QFETCH(bool, operatorLine);
        QFETCH(int, beyond);
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        QLineEdit *box = operatorLine ? w->ServerMsgEdit : w->ClientMsgEdit;
        const QString prefix = operatorLine ? OwnAddress + w->ServerIdEdit->text() + QStringLiteral(" ＞ ")
                                            : w->ClientIdEdit->text() + QStringLiteral(" ＞ ");
        // Korean text, two bytes a character on the wire, and one ASCII character to come out even.
        const qsizetype room = wire::MaxLineBytes + beyond - wire::encode(prefix).size();
        const QString message = QString(room / 2, QChar(u'한')) + QString(room % 2, QLatin1Char('a'));
        QCOMPARE(wire::encode(prefix + message).size(), wire::MaxLineBytes + beyond);
        box->setText(message);
        if (operatorLine)
            w->Server->ServerEnterButtonClick();
        else
            w->Client->ClientEnterButtonClick();

        if (beyond > 0) {
            QCOMPARE(reports, QStringList{ErrorReport::boxText(logtext::lineTooLong(wire::MaxLineBytes + beyond))});
            reports.clear();
            QCOMPARE(box->text(), message);
            // Nothing went out: the next line is the first thing the server logs.
            w->ClientMsgEdit->setText(QStringLiteral("그 다음"));
            w->Client->ClientEnterButtonClick();
            QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList{"127.0.0.1사용자 ＞ 그 다음"}, WaitMs);
            QCOMPARE(linesOf(w->ServerMsgMemo), QStringList{"127.0.0.1사용자 ＞ 그 다음"});
            QVERIFY(w->ClientConnectLED->isActive());
        } else if (operatorLine) {
            QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo), QStringList{prefix + message}, WaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(box->text().isEmpty(), WaitMs);
        } else {
            // The server takes it (and may find it too long to relay with the address in front).
            QVERIFY(box->text().isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(!linesOf(w->ServerMsgMemo).isEmpty(), WaitMs);
            QVERIFY(rows().contains(QStringLiteral("127.0.0.1")));
        }
    }

    // The operator's chat to a target that fails still reaches the others; the error box comes at the
    // end, and the message box keeps the text.
    void anOperatorChatThatFailsAtOneTargetReachesTheOthers()
    {
        QTemporaryDir source;
        const QString name = downName(QStringLiteral("막힌 파일"));
        const QString path = source.filePath(name);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(32 << 20));
        }
        w->TcpServer->setWriteStallLimit(1s);
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        StalledPeer stalled("127.0.0.3", port);
        QVERIFY(stalled.isConnected());
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 2, WaitMs);
        QVERIFY(connectClientTab(port));
        QStringList clientLogAtReport;
        ErrorReport::setPresenter([&](QWidget *, const QString &text) {
            reports << text;
            clientLogAtReport = linesOf(w->ClientMsgMemo);
        });

        // The push stalls at the first target and then drops it; the chat, asked for meanwhile, goes to
        // the same targets after it, and finds that one gone.
        w->ServerMsgEdit->setText(path);
        w->Server->ServerFileDownButtonClick();
        w->ServerMsgEdit->setText(QStringLiteral("모두 안녕"));
        w->Server->ServerEnterButtonClick();
        const QString line = OwnAddress + QStringLiteral("서버 ＞ 모두 안녕");
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 2, 30000);
        QVERIFY2(reports.at(0).startsWith(QLatin1String("Socket Error # 110")), qPrintable(reports.at(0)));
        QVERIFY(!reports.at(1).isEmpty());
        reports.clear();
        QCOMPARE(w->ServerMsgEdit->text(), QStringLiteral("모두 안녕"));
        QVERIFY(linesOf(w->ServerMsgMemo).contains(line));
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientMsgMemo).value(4), line, 30000);
        QCOMPARE(linesOf(w->ClientMsgMemo).value(3), logtext::received());
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList({OwnAddress, "127.0.0.1"}), WaitMs);
        QVERIFY(w->ClientConnectLED->isActive());
    }

    // Between the client's reader seeing the connection end and the window hearing of it, a click
    // disconnects what the window shows; it never starts a new connect that the close then ends.
    void aClickWhileTheCloseIsOnItsWayOnlyShowsIt()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY(connectRawServer(server));
        QTcpSocket *peer = server.nextPendingConnection();
        peer->disconnectFromHost();
        // Without running the event loop: the engine sees the close, its news still queued.
        QDeadlineTimer deadline(WaitMs);
        while (w->TcpClient->isConnected() && !deadline.hasExpired())
            QThread::msleep(5);
        QVERIFY(!w->TcpClient->isConnected());
        QVERIFY(w->ClientConnectLED->isActive());

        w->Client->ClientConnectButtonClick();
        QVERIFY(!w->TcpClient->isConnecting());
        QVERIFY(clientShowsDisconnected());
        QCoreApplication::processEvents();
        QVERIFY(clientShowsDisconnected());

        // The next click connects, and the old close, heard meanwhile, leaves the new connection alone.
        w->Client->ClientConnectButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(w->ClientConnectLED->isActive(), WaitMs);
        QVERIFY(w->TcpClient->isConnected());
        QCOMPARE(w->ClientConnectButton->text(), QStringLiteral("끊기 F1"));
        QCOMPARE(linesOf(w->ClientStatusMemo), QStringList({"연결 되었습니다.", "연결 되었습니다."}));
    }

    // The server's own row is known as itself, not by its place: once the operator has deleted it, the
    // first peer's row that moved up is that peer's.
    void theOwnRowIsKnownAsItselfNotByItsPlace()
    {
        const quint16 port = serverPort();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        auto other = rawClient(QStringLiteral("127.0.0.2"), port);
        QVERIFY(other);
        QCOMPARE(rows(), QStringList({OwnAddress, "127.0.0.1", "127.0.0.2"}));

        w->MemoryData->setCurrentRow(1);
        w->DBGrid1->confirm = [](QWidget *, const QString &) { return true; };
        w->DBGrid1->setFocus();
        QTest::keyClick(w->DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(rows(), QStringList({"127.0.0.1", "127.0.0.2"}));

        // A double-click on row 1 now drops that peer, and its row goes when it leaves.
        w->MemoryData->setCurrentRow(1);
        w->Server->DBGrid1DblClick();
        QTRY_VERIFY_WITH_TIMEOUT(clientShowsDisconnected(), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList{"127.0.0.2"}, WaitMs);
        other->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList(), WaitMs);

        // The next start has its own row again, and keeps it while peers come and go.
        w->Server->ServerConnectButtonClick();
        QVERIFY(startServer(port));
        QVERIFY(connectClientTab(port));
        w->MemoryData->setCurrentRow(1);
        w->Server->DBGrid1DblClick();
        w->Client->ClientConnectButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(rows(), QStringList{OwnAddress}, WaitMs);
        QVERIFY(w->TcpServer->isActive());
    }

private:
    bool connectRawServer(QTcpServer &server)
    {
        w->ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w->ClientPortEdit->setEditText(QString::number(server.serverPort()));
        w->Client->ClientConnectButtonClick();
        return QTest::qWaitFor([&] { return w->ClientConnectLED->isActive(); }, WaitMs) &&
               QTest::qWaitFor([&] { return server.hasPendingConnections(); }, WaitMs);
    }
};

int main(int argc, char *argv[])
{
    useScratchUserFolders();
    MarletApplication app(argc, argv);
    TabsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TabsTest.moc"
