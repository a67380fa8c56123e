// The window with discovery, offscreen: the Client tab's address box lists a server the Server tab
// announces, after this machine's own entries; choosing it fills the address, the port and the TLS box,
// and the connect is the usual one (an encrypted server is still asked about first). Servers announced
// with hostile names (avahi-publish-service) show one entry each, on one line, their names as what they
// are. Beside a daemon of
// its own (with_daemon.sh), and with none: the window says once that discovery is off.

#include "app/ClientPage.h"
#include "app/ErrorReport.h"
#include "app/FoundServers.h"
#include "app/LogView.h"
#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "app/StatusLamp.h"
#include "discovery/FoundServer.h"
#include "server/TcpServer.h"
#include "session/StatusText.h"
#include "tls/KnownServers.h"

#include "gui/ScratchUserFolders.h"
#include "gui/WindowTestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSysInfo>
#include <QTest>
#include <QTimer>

using namespace tolvane;

namespace {

constexpr int WaitMs = 20000;

int rowNamed(const QComboBox *box, const QString &name)
{
    for (int row = 0; row < box->count(); ++row)
        if (box->itemData(row, FoundServers::NameRole).toString() == name)
            return row;
    return -1;
}

// Every line of a log, the ones about discovery too.
QStringList allLinesOf(const LogView *memo)
{
    return memo->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class DiscoveryWindowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TMarletMainForm> w;
    QStringList reports;
    ErrorReport::Presenter previousPresenter;
    QStringList dialogs;

    // Trusts the next first-contact question, noting what it said.
    void trustWhenAsked()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, this, &DiscoveryWindowTest::trustWhenAsked);
            return;
        }
        dialogs << box->text();
        for (QAbstractButton *button : box->buttons())
            if (button->text() == QStringLiteral("신뢰하고 연결"))
                button->click();
    }

private Q_SLOTS:
    // Starts the Server tab's server on port under an operator's name of its own; returns the name it
    // is announced by (when announce is on).
    QString startServer(quint16 port, bool encrypted, bool announce)
    {
        const QString operatorName = QStringLiteral("운영자 %1").arg(port);
        w->ServerIdEdit->setText(operatorName);
        w->Server->ServerTlsCheckBox->setChecked(encrypted);
        w->Server->ServerAnnounceCheckBox->setChecked(announce);
        w->ServerPortEdit->setEditText(QString::number(port));
        w->Server->ServerConnectButtonClick();
        return discovery::serviceName(operatorName, QSysInfo::machineHostName());
    }

    void init()
    {
        reports.clear();
        dialogs.clear();
        previousPresenter =
            ErrorReport::setPresenter([this](QWidget *, const QString &text) { reports << text; });
        QFile::remove(tls::KnownServers::defaultFile());
        QFile::remove(Settings().fileName());
        Settings().remember(QStringLiteral("client/addresses"), QStringLiteral("192.0.2.7"));
        w = std::make_unique<TMarletMainForm>();
        w->show();
    }

    void cleanup()
    {
        w.reset();
        ErrorReport::setPresenter(previousPresenter);
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('|'))));
    }

    void foundServerIsChosenAndConnected_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << false;
        QTest::newRow("encrypted") << true;
    }

    void foundServerIsChosenAndConnected()
    {
        QFETCH(bool, encrypted);
        const quint16 port = serverPort();
        const QString name = startServer(port, encrypted, true);
        QVERIFY(w->TcpServer->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(allLinesOf(w->ServerStatusMemo).contains(statustext::announced(name)),
                                 WaitMs);

        // After this machine's own entries (the public one is 0.0.0.0 here), before the remembered ones.
        QComboBox *box = w->ClientIpEdit;
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(box, name) >= 0 && box->findText(QStringLiteral("0.0.0.0")) >= 0,
                                 WaitMs);
        const int row = rowNamed(box, name);
        QVERIFY(box->findText(QStringLiteral("0.0.0.0")) < row);
        QVERIFY(row < box->findText(QStringLiteral("192.0.2.7")));
        QCOMPARE(box->itemText(row), QStringLiteral("%1 — 127.0.0.1:%2%3")
                                         .arg(name)
                                         .arg(port)
                                         .arg(encrypted ? QStringLiteral(" (TLS)") : QString()));

        // Chosen from the open list, as a user does.
        w->Client->ClientTlsCheckBox->setChecked(!encrypted);
        w->PageControl->setCurrentIndex(1);
        box->setFocus();
        box->showPopup();
        QAbstractItemView *list = box->view();
        QTRY_VERIFY_WITH_TIMEOUT(list->isVisible(), WaitMs);
        list->setCurrentIndex(box->model()->index(row, 0));
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(box->currentText(), QStringLiteral("127.0.0.1"));
        QCOMPARE(w->ClientPortEdit->currentText(), QString::number(port));
        QCOMPARE(w->Client->ClientTlsCheckBox->isChecked(), encrypted);

        if (encrypted)
            QTimer::singleShot(0, this, &DiscoveryWindowTest::trustWhenAsked);
        QTest::mouseClick(w->ClientConnectButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w->ClientConnectLED->isActive(), WaitMs);
        // A found server is trusted no more than a typed one: its first contact is asked about.
        QCOMPARE(dialogs.size(), encrypted ? 1 : 0);
        if (encrypted)
            QVERIFY(tls::KnownServers().fingerprint(QStringLiteral("127.0.0.1"), port));

        // Stopped, it leaves the list; what the box says stays.
        w->Server->ServerConnectButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(box, name) < 0, WaitMs);
        QCOMPARE(box->currentText(), QStringLiteral("127.0.0.1"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->ClientConnectLED->isActive(), WaitMs);
    }

    // The Server tab's box takes effect on a running server at once: unchecked, the server leaves the
    // Client tab's list; checked again, it comes back.
    void announceBoxWorksOnARunningServer()
    {
        const QString name = startServer(serverPort(), false, false);
        QVERIFY(w->TcpServer->isActive());
        QComboBox *box = w->ClientIpEdit;
        for (const bool on : {true, false, true}) {
            QTest::mouseClick(w->Server->ServerAnnounceCheckBox, Qt::LeftButton);
            QCOMPARE(w->Server->ServerAnnounceCheckBox->isChecked(), on);
            QTRY_VERIFY_WITH_TIMEOUT((rowNamed(box, name) >= 0) == on, WaitMs);
        }
        w->Server->ServerConnectButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(box, name) < 0, WaitMs);
    }

    void hostileNamesShowAsWhatTheyAre()
    {
        const quint16 port = serverPort();
        // A name announced, and its entry.
        const QList<std::pair<QString, QString>> names = {
            {QStringLiteral("tab\there"), QStringLiteral("\"tab␉here\"")},
            {QStringLiteral("line\nbreak"), QStringLiteral("\"line␊break\"")},
            {QStringLiteral("clear\x1b[2J\x1b]0;title\x07"), QStringLiteral("\"clear␛[2J␛]0;title␇\"")},
            {QStringLiteral("rlo \u202Eolleh"), QStringLiteral("\"rlo <U+202E>olleh\"")},
            // A plain server on loopback whose name reads as an encrypted one elsewhere.
            {QStringLiteral("Bank — 192.168.0.10:2717 (TLS)\n"),
             QStringLiteral("\"Bank — 192.168.0.10:2717 (TLS)␊\"")},
        };
        std::vector<std::unique_ptr<QProcess>> publishers;
        for (const auto &[name, shown] : names) {
            auto &publisher = publishers.emplace_back(std::make_unique<QProcess>());
            publisher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            publisher->start(QStringLiteral("avahi-publish-service"),
                             {name, QLatin1String(discovery::ServiceType), QString::number(port),
                              QStringLiteral("tls=0")});
        }

        QComboBox *box = w->ClientIpEdit;
        for (const auto &[name, shown] : names) {
            QTRY_VERIFY_WITH_TIMEOUT(rowNamed(box, name) >= 0, WaitMs);
            QCOMPARE(box->itemText(rowNamed(box, name)),
                     QStringLiteral("%1 — 127.0.0.1:%2").arg(shown).arg(port));
        }

        // Chosen, the forged one gives the address, port and encryption the daemon resolved.
        w->Client->ClientTlsCheckBox->setChecked(true);
        w->PageControl->setCurrentIndex(1);
        box->setFocus();
        box->showPopup();
        QAbstractItemView *list = box->view();
        QTRY_VERIFY_WITH_TIMEOUT(list->isVisible(), WaitMs);
        list->setCurrentIndex(box->model()->index(rowNamed(box, names.last().first), 0));
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(box->currentText(), QStringLiteral("127.0.0.1"));
        QCOMPARE(w->ClientPortEdit->currentText(), QString::number(port));
        QVERIFY(!w->Client->ClientTlsCheckBox->isChecked());

        for (auto &publisher : publishers) {
            publisher->kill();
            publisher->waitForFinished();
        }
        for (const auto &[name, shown] : names)
            QTRY_VERIFY_WITH_TIMEOUT(rowNamed(box, name) < 0, WaitMs);
    }

    void withoutDaemonTheWindowSaysSoOnce()
    {
        const QString findOff = statustext::findOff(statustext::noDaemon());
        const QString announceOff = statustext::announceOff(statustext::noDaemon());
        QTRY_VERIFY_WITH_TIMEOUT(allLinesOf(w->ClientStatusMemo).contains(findOff), WaitMs);
        const quint16 port = serverPort();
        w->ServerPortEdit->setEditText(QString::number(port));
        for (int start = 0; start < 2; ++start) {
            w->Server->ServerConnectButtonClick();
            QVERIFY(w->TcpServer->isActive());
            QTRY_VERIFY_WITH_TIMEOUT(allLinesOf(w->ServerStatusMemo).contains(announceOff), WaitMs);
            // Everything else as before: the Client tab connects by the typed address.
            w->ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
            w->ClientPortEdit->setEditText(QString::number(port));
            w->Client->ClientConnectButtonClick();
            QTRY_VERIFY_WITH_TIMEOUT(w->ClientConnectLED->isActive(), WaitMs);
            w->Client->ClientConnectButtonClick();
            w->Server->ServerConnectButtonClick();
            QTRY_VERIFY_WITH_TIMEOUT(!w->ClientConnectLED->isActive(), WaitMs);
        }
        QCOMPARE(allLinesOf(w->ClientStatusMemo).count(findOff), 1);
        QCOMPARE(allLinesOf(w->ServerStatusMemo).count(announceOff), 1);
    }
};

int main(int argc, char *argv[])
{
    useScratchUserFolders();
    MarletApplication app(argc, argv);
    DiscoveryWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DiscoveryWindowTest.moc"
