// The window with both address families: the Client tab reaches the Server tab by name, and the grid
// lists IPv6 peers by their address, a long one elided with the whole address in its tooltip and Copy.

#include "app/ClientPage.h"
#include "app/DataGrid.h"
#include "app/ErrorReport.h"
#include "app/LogView.h"
#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "app/StatusLamp.h"
#include "server/TcpServer.h"

#include "gui/ScratchUserFolders.h"
#include "gui/WindowTestSupport.h"

#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

using namespace tolvane;

namespace {

// Upper limit for each wait in milliseconds; a wait ends as soon as its condition holds.
constexpr int WaitMs = 10000;
// Longer than the grid's column is wide, and than the field's 30 bytes.
const QString LongAddress = QStringLiteral("2001:db8:1234:5678:9abc:def0:1234:5678");

} // namespace

// Qt Test calls init() before and cleanup() after each test slot, so each test gets its own
// window. Q_OBJECT in a .cpp file is why the .moc file is included at the end.
class ReachWindowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TMarletMainForm> w;
    QStringList reports;
    ErrorReport::Presenter previousPresenter;

    // Texts of the first column, from the top. Records count from 1 but model rows from 0, hence i
    // - 1. Data that is not open gives an empty list.
    QStringList rows() const
    {
        QStringList r;
        if (w->MemoryData->isOpen())
            for (int i = 1; i <= w->MemoryData->recordCount(); ++i)
                r << w->MemoryData->index(i - 1, 0).data().toString();
        return r;
    }

    // Makes the first row with this address the current one, on which the double click and Copy
    // then act. Without a match the current row stays as it was.
    void selectRow(const QString &address)
    {
        for (int row = 1; row <= w->MemoryData->recordCount(); ++row)
            if (w->MemoryData->ipAddr(row) == address)
                return w->MemoryData->setCurrentRow(row);
    }

    // Starts the server through the window's own controls, as a user would. It returns 0 if the
    // server is not active afterwards, so callers must check the result before they connect.
    quint16 startServer()
    {
        const quint16 port = serverPort();
        w->ServerPortEdit->setEditText(QString::number(port));
        w->Server->ServerConnectButtonClick();
        return w->TcpServer->isActive() ? port : 0;
    }

private Q_SLOTS:
    void init()
    {
        reports.clear();
        // Set before the window is made, so that errors from its construction are collected too.
        // The former presenter is kept for cleanup().
        previousPresenter =
            ErrorReport::setPresenter([this](QWidget *, const QString &text) { reports << text; });
        // Removed before the window reads it, so that no address history or other setting is left
        // from the test before.
        QFile::remove(Settings().fileName());
        w = std::make_unique<TMarletMainForm>();
        w->ServerIpEdit->setEditText(QStringLiteral("127.0.0.10"));
        w->show();
    }

    void cleanup()
    {
        // The window goes first, while reports are still collected here, so that errors during its
        // closing count as well.
        w.reset();
        ErrorReport::setPresenter(previousPresenter);
        // Last, because a failed QVERIFY2 returns at once and would leave the presenter pointing
        // into this object.
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('|'))));
    }

    void theClientTabConnectsByNameAndTheGridListsAnIpv6Peer()
    {
        const quint16 port = startServer();
        QVERIFY(port != 0);

        w->ClientIpEdit->setEditText(QStringLiteral("localhost"));
        w->ClientPortEdit->setEditText(QString::number(port));
        w->Client->ClientConnectButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(w->ClientConnectLED->isActive(), WaitMs);
        // The grid has one row that is no peer, so two rows mean one connected peer.
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 2, WaitMs);

        // Asked only here, so that the connect by name above is tested even on a machine without
        // IPv6.
        if (!QTcpServer().listen(QHostAddress::LocalHostIPv6))
            QSKIP("no ::1 on this machine");
        QTcpSocket six;
        six.connectToHost(QHostAddress::LocalHostIPv6, port);
        QVERIFY(six.waitForConnected(WaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 3, WaitMs);
        QCOMPARE(rows().at(2), QStringLiteral("::1"));
        QVERIFY(rows().at(1) != QStringLiteral("::1")); // the Client tab came as an IPv4 peer, named so
        QVERIFY(!rows().at(1).startsWith(QStringLiteral("::ffff:")));

        // Its line reaches the Client tab with its address in front, as an IPv4 peer's does.
        six.write("six\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(w->ClientMsgMemo->toPlainText().contains(QStringLiteral("::1six")), WaitMs);

        // Runs only when the environment variable names a file for the picture; a normal run
        // passes over it.
        if (const QByteArray shot = qgetenv("TOLVANE_SCREENSHOT"); !shot.isEmpty()) {
            // The long row as well, for the eye.
            w->MemoryData->append(LongAddress);
            QTest::qWait(200);
            w->grab().save(QString::fromLocal8Bit(shot));
            // The added row is the last one, and its number is the record count. It is taken out
            // again so that the row counts below still hold.
            w->MemoryData->setCurrentRow(w->MemoryData->recordCount());
            w->MemoryData->deleteCurrent();
        }

        selectRow(QStringLiteral("::1"));
        w->Server->DBGrid1DblClick();
        // The QTRY macros keep the event loop running, without which the socket would not notice
        // that the server closed it.
        QTRY_COMPARE_WITH_TIMEOUT(six.state(), QAbstractSocket::UnconnectedState, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 2, WaitMs);
        QVERIFY(w->ServerStatusMemo->toPlainText().contains(QStringLiteral("::1 끊김")));
    }

    // Names and IPv6 addresses come back from the settings file exactly as they were typed.
    void theAddressHistoryKeepsNamesAndIpv6AddressesAsTyped()
    {
        const QStringList typed{QStringLiteral("build-box.lan"), QStringLiteral("fe80::1%eth0"),
                                QStringLiteral("[fd00::2]"), QStringLiteral("2001:db8::1")};
        // A new Settings object for each address, so each entry has to survive the end of the
        // object that stored it.
        for (const QString &address : typed) {
            Settings settings;
            settings.remember(QStringLiteral("client/addresses"), address);
        }
        QStringList expected = typed;
        // The history lists the newest entry first: 2001:db8::1, typed last, comes back at the
        // front and build-box.lan at the end.
        std::reverse(expected.begin(), expected.end());
        QCOMPARE(Settings().history(QStringLiteral("client/addresses")), expected);
    }

    void aLongIpv6PeerIsElidedWithItsWholeAddressInTooltipAndCopyAndCanBeDropped()
    {
        const quint16 port = startServer();
        QVERIFY(port != 0);
        // A loopback connection that the server takes as coming from the long address.
        QTcpServer side;
        QVERIFY(side.listen(QHostAddress::LocalHost));
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, side.serverPort());
        QVERIFY(peer.waitForConnected(WaitMs));
        QVERIFY(side.waitForNewConnection(WaitMs));
        QTcpSocket *accepted = side.nextPendingConnection();
        // Copied before abort() below: that closes only Qt's descriptor, and the connection stays
        // open through this one, which goes to the server.
        const int fd = ::dup(int(accepted->socketDescriptor()));
        accepted->abort();
        w->TcpServer->serveSocket(fd, LongAddress);
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 2, WaitMs);
        QCOMPARE(rows().at(1), LongAddress);

        DataGrid *grid = w->DBGrid1;
        // Rows count from 1 here: 2 is the long address, 1 the row that is there without a peer.
        QVERIFY(grid->isElided(2));
        QVERIFY(!grid->isElided(1)); // an IPv4 text fits as before
        // Only an elided row has its address in the tooltip, on a line above the hint that a
        // double click disconnects.
        QCOMPARE(grid->toolTipFor(2), LongAddress + QStringLiteral("\n더블클릭: 연결 끊기"));
        QCOMPARE(grid->toolTipFor(1), QStringLiteral("더블클릭: 연결 끊기"));

        selectRow(LongAddress);
        // The key press is meant for the grid, and what it copies must be the whole address, not
        // the shortened text on the screen.
        grid->setFocus();
        QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), LongAddress);

        // The drop has to find the peer by the address given to serveSocket(), as the socket
        // itself comes from 127.0.0.1.
        w->Server->DBGrid1DblClick();
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 1, WaitMs);
    }
};

int main(int argc, char *argv[])
{
    // Before the application and any Settings object, since init() deletes the settings file and
    // must not reach the user's own.
    useScratchUserFolders();
    MarletApplication app(argc, argv);
    ReachWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ReachWindowTest.moc"
