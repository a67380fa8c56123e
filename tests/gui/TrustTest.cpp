// The window's encrypted mode and blocks, offscreen: the Server and Client tabs of one window over TLS,
// the first-contact and changed-identity dialogs, and an address blocked from the grid.

#include "app/ClientPage.h"
#include "app/ErrorReport.h"
#include "app/LogView.h"
#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/ServerAccess.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "app/StatusLamp.h"
#include "client/TcpClient.h"
#include "server/TcpServer.h"
#include "tls/KnownServers.h"
#include "tls/TlsIdentity.h"

#include "ScratchUserFolders.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tolvane;

namespace {

// Upper limit in milliseconds for each timed wait. A wait ends as soon as its condition holds, so
// a passing run does not spend this time.
constexpr int WaitMs = 10000;

} // namespace

// Each test starts with a new window, no stored settings and no remembered servers, all prepared
// by init(). Dialogs are answered from a timer: a test queues a button text with answerWith(),
// starts the connection, then waits until answers is empty, which means the box has been found and
// its text recorded. The TLS identity in the data folder is not removed between tests, so
// fingerprint() may return the same value throughout the run.
class TrustTest : public QObject
{
    Q_OBJECT

private:
    // A pointer, so that a test can replace its window. In an assignment from make_unique the new
    // window is built before the old one is destroyed, so both exist for a moment.
    std::unique_ptr<TMarletMainForm> w;
    // Error texts caught instead of being shown. cleanup() fails the test if there are any.
    QStringList reports;
    ErrorReport::Presenter previousPresenter;
    // The texts of the dialogs answered, and the button each was answered with next.
    QStringList dialogs;
    // Button texts still to be clicked, oldest first. answerOpenBox() removes one per box.
    QStringList answers;
    // The Client tab's status log as it stood while the last dialog was open.
    QStringList statusWhileAsked;

    // Answers the next message box that opens with the button of that text.
    void answerWith(const QString &button)
    {
        // Call this before the action that opens the box: the text has to be queued by the time
        // the timer finds the box.
        answers << button;
        QTimer::singleShot(0, this, &TrustTest::answerOpenBox);
    }
    // Looks for the box again every 10 ms until one is open. Running from a timer lets it work
    // even while the box holds up its opener in an event loop of its own. The limit on the waiting
    // comes from the test's own timed check.
    void answerOpenBox()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, this, &TrustTest::answerOpenBox);
            return;
        }
        // The object name goes first so that a test can tell the kind of dialog by its prefix,
        // whatever the wording.
        dialogs << box->objectName() + QLatin1Char(' ') + box->text();
        // Read before the click, because the answer itself adds lines to this log.
        statusWhileAsked = linesOf(w->ClientStatusMemo);
        const QString wanted = answers.takeFirst();
        for (QAbstractButton *button : box->buttons())
            if (button->text() == wanted)
                button->click();
    }

    // Returns the port in use, or 0 if the server did not start, so a caller can check the result
    // directly. The check box and port are set before the click, which starts the server.
    quint16 startTlsServer(quint16 port = serverPort())
    {
        w->Server->ServerTlsCheckBox->setChecked(true);
        w->ServerPortEdit->setEditText(QString::number(port));
        w->Server->ServerConnectButtonClick();
        return w->TcpServer->isActive() ? port : 0;
    }
    // Returns without waiting for the connection. The boxes keep their values, so a later attempt
    // at the same server needs the button click alone.
    void connectTls(quint16 port)
    {
        w->Client->ClientTlsCheckBox->setChecked(true);
        w->ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w->ClientPortEdit->setEditText(QString::number(port));
        w->Client->ClientConnectButtonClick();
    }
    // Loaded from the data folder rather than asked of the window, which gives the tests a
    // separate value to hold against the logs and dialogs.
    QString fingerprint() const { return tls::TlsIdentity::loadOrCreate(tls::dataFolder()).fingerprint(); }

private Q_SLOTS:
    // The presenter is replaced before the window exists, so errors raised while it is being built
    // are caught too.
    void init()
    {
        reports.clear();
        dialogs.clear();
        answers.clear();
        previousPresenter =
            ErrorReport::setPresenter([this](QWidget *, const QString &text) { reports << text; });
        // Both files go before the window is built, since a window takes its settings from the
        // file as it starts, and a remembered fingerprint would turn a first contact into
        // something else.
        QFile::remove(Settings().fileName());
        QFile::remove(tls::KnownServers::defaultFile());
        w = std::make_unique<TMarletMainForm>();
        w->show();
    }

    void cleanup()
    {
        // The window goes while the test's presenter is still in place, so an error reported
        // during its destruction is still collected.
        w.reset();
        // Done here and not in the test that sets it, because a failed check returns from the test
        // early and the next window would then read the wrong CAs.
        qunsetenv("SSL_CERT_FILE");
        ErrorReport::setPresenter(previousPresenter);
        // Last, because a failing QVERIFY2 returns at once and would skip the restoring above.
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('|'))));
    }

    void tabsTalkOverTlsAfterTheFirstContactIsTrusted()
    {
        const quint16 port = startTlsServer();
        QVERIFY(port);
        QVERIFY(linesOf(w->ServerStatusMemo).contains(tls::fingerprintLine(fingerprint())));

        // Cancelled: not connected, nothing remembered.
        answerWith(QStringLiteral("취소"));
        connectTls(port);
        QTRY_VERIFY_WITH_TIMEOUT(answers.isEmpty(), WaitMs);
        QVERIFY(dialogs.last().contains(fingerprint()));
        QVERIFY(dialogs.last().startsWith(QStringLiteral("TrustDialog")));
        // A new KnownServers object is asked, not one the window holds.
        QVERIFY(!tls::KnownServers().fingerprint("127.0.0.1", port));
        QVERIFY(!w->ClientConnectLED->isActive());
        // A question is no error, and a cancel says what it is.
        QCOMPARE(statusWhileAsked, QStringList());
        // The line is written after the dialog closes, hence the wait. Comparing the whole log
        // also shows that the cancel added nothing else.
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientStatusMemo), QStringList{"연결을 취소했습니다."}, WaitMs);

        answerWith(QStringLiteral("신뢰하고 연결"));
        w->Client->ClientConnectButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(w->ClientConnectLED->isActive(), WaitMs);
        QCOMPARE(tls::KnownServers().fingerprint("127.0.0.1", port), fingerprint());
        // The window's own server is a Tolvane: the two agree on their protocol, and say so once.
        QCOMPARE(linesOf(w->ClientStatusMemo),
                 QStringList({"연결을 취소했습니다.", "연결 되었습니다.",
                              "프로토콜 - Tolvane 확장 (이어받기, SHA-256 확인)"}));
        // With one client connected there are two records, and the client is number 2.
        QTRY_VERIFY_WITH_TIMEOUT(w->MemoryData->recordCount() == 2, WaitMs);
        QCOMPARE(w->MemoryData->ipAddr(2), QStringLiteral("127.0.0.1"));
        w->ClientMsgEdit->setText(QStringLiteral("안녕"));
        w->Client->ClientEnterButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(
            linesOf(w->ClientMsgMemo).contains(QStringLiteral("127.0.0.1사용자 ＞ 안녕")), WaitMs);
        // A file between the two tabs carries its SHA-256, shown under the transfer's line.
        QTemporaryDir source;
        QFile up(source.filePath(QStringLiteral("digest.bin")));
        QVERIFY(up.open(QIODevice::WriteOnly));
        const QByteArray body(100000, 'd');
        up.write(body);
        // Closed before the upload so that the buffered bytes are on disk and the full 100,000 are
        // sent.
        up.close();
        QVERIFY(w->TcpClient->upload(up.fileName()));
        // Computed from the bytes in memory, so both tabs are held to a value neither of them
        // supplied.
        const QString digest =
            QStringLiteral("SHA-256 - ") + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(w->ClientStatusMemo).contains(digest), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(w->ServerMsgMemo).contains(QLatin1Char(':') + digest), WaitMs);

        // The check boxes are remembered.
        w->close();
        // The old window was closed first because this one reads the settings before the old one
        // is destroyed.
        w = std::make_unique<TMarletMainForm>();
        QVERIFY(w->Server->ServerTlsCheckBox->isChecked());
        QVERIFY(w->Client->ClientTlsCheckBox->isChecked());
    }

    void aChangedIdentityIsRefusedAndCanBeForgotten()
    {
        const quint16 port = startTlsServer();
        QVERIFY(port);
        // Swaps the first three characters for "00:", so "AB:CD:…" becomes "00:CD:…". If the real
        // fingerprint already starts with "00:", the result would equal it, and "11" is stored
        // instead.
        const QString old = QStringLiteral("00:") + fingerprint().mid(3);
        tls::KnownServers().remember("127.0.0.1", port, old == fingerprint() ? QStringLiteral("11") : old);
        answerWith(QStringLiteral("이전 지문 지우기"));
        connectTls(port);
        QTRY_VERIFY_WITH_TIMEOUT(answers.isEmpty(), WaitMs);
        QVERIFY(dialogs.last().startsWith(QStringLiteral("ChangedDialog")));
        QVERIFY(!w->ClientConnectLED->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w->ClientStatusMemo),
                                  QStringList({"서버의 신원이 바뀌었습니다.", "이전 지문을 지웠습니다."}), WaitMs);
        // The old entry is removed, not replaced by the new fingerprint, so trust in the new
        // identity still has to be given separately.
        QVERIFY(!tls::KnownServers().fingerprint("127.0.0.1", port));
        // Nothing of the refused connection reached the server's log.
        QVERIFY(w->ServerMsgMemo->toPlainText().isEmpty());
    }

    // A certificate signed by a known CA is accepted without a question but its fingerprint is
    // still stored. A self-signed server on the same address and port must therefore bring up the
    // changed-identity dialog, not the first-contact one.
    void anImpostorWhereACaSignedServerWasIsAChangedIdentity()
    {
        // A CA of the test's own as the system's, and a certificate it signed for 127.0.0.1.
        QTemporaryDir pki;
        // Splits at every single space, so no argument may contain one. Runs in the temporary
        // folder, where the relative file names end up. A tool that can't be started gives false
        // as well.
        const auto openssl = [&](const QString &arguments) {
            QProcess tool;
            tool.setWorkingDirectory(pki.path());
            tool.start(QStringLiteral("openssl"), arguments.split(QLatin1Char(' ')));
            return tool.waitForFinished(WaitMs) && tool.exitStatus() == QProcess::NormalExit &&
                   tool.exitCode() == 0;
        };
        // The client connects by address, and an IP address is matched against the certificate's
        // subjectAltName, not its common name.
        QFile ext(pki.filePath(QStringLiteral("ext")));
        QVERIFY(ext.open(QIODevice::WriteOnly) && ext.write("subjectAltName=IP:127.0.0.1\n") > 0);
        ext.close();
        const QString ec = QStringLiteral("-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ");
        QVERIFY(openssl(QStringLiteral("req -x509 ") + ec +
                        QStringLiteral("-days 2 -subj /CN=Test-CA -keyout ca.key -out ca.pem")));
        QVERIFY(openssl(QStringLiteral("req ") + ec +
                        QStringLiteral("-subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr")));
        QVERIFY(
            openssl(QStringLiteral("x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                                   "-extfile ext -out leaf.pem")));
        // OpenSSL takes its default CA file from this variable, so it has to be set before the
        // window that reads it is built.
        qputenv("SSL_CERT_FILE", QFile::encodeName(pki.filePath(QStringLiteral("ca.pem"))));
        // The client tab reads the system's CAs as the window starts.
        w = std::make_unique<TMarletMainForm>();
        w->show();

        // Shared by both servers, because fingerprints are remembered by host and port together.
        const quint16 port = serverPort();
        {
            TcpServer signedServer;
            const tls::TlsIdentity leaf = tls::TlsIdentity::load(pki.filePath(QStringLiteral("leaf.pem")),
                                                                 pki.filePath(QStringLiteral("leaf.key")));
            signedServer.setTls(leaf.serverContext());
            signedServer.start(port);
            // Accepted without asking, and remembered.
            connectTls(port);
            QTRY_VERIFY_WITH_TIMEOUT(w->ClientConnectLED->isActive(), WaitMs);
            QVERIFY(dialogs.isEmpty());
            QCOMPARE(tls::KnownServers().fingerprint("127.0.0.1", port), leaf.fingerprint());
            // The same button disconnects when connected. Waiting for the lamp to go out makes the
            // next click a connect again.
            w->Client->ClientConnectButtonClick();
            QTRY_VERIFY_WITH_TIMEOUT(!w->ClientConnectLED->isActive(), WaitMs);
            signedServer.stop();
        }
        // Kept to show later that a cancelled dialog leaves the stored fingerprint as it was.
        const QString pinned = *tls::KnownServers().fingerprint("127.0.0.1", port);

        // The window's own server, self-signed, where the signed one was.
        QCOMPARE(startTlsServer(port), port);
        answerWith(QStringLiteral("취소"));
        w->Client->ClientConnectButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(answers.isEmpty(), WaitMs);
        QVERIFY(dialogs.last().startsWith(QStringLiteral("ChangedDialog")));
        QVERIFY(dialogs.last().contains(fingerprint()));
        QVERIFY(!w->ClientConnectLED->isActive());
        QVERIFY(linesOf(w->ClientStatusMemo).contains(QStringLiteral("서버의 신원이 바뀌었습니다.")));
        QCOMPARE(tls::KnownServers().fingerprint("127.0.0.1", port), pinned);
        QVERIFY(w->ServerMsgMemo->toPlainText().isEmpty());
    }

    void aBlockedAddressIsDroppedRefusedAndRemembered()
    {
        const quint16 port = serverPort();
        w->ServerPortEdit->setEditText(QString::number(port));
        w->Server->ServerConnectButtonClick();
        QVERIFY(w->TcpServer->isActive());
        // A bare socket that sends nothing: the connection alone is enough for a record.
        QTcpSocket peer;
        peer.connectToHost(QStringLiteral("127.0.0.1"), port);
        QTRY_VERIFY_WITH_TIMEOUT(w->MemoryData->recordCount() == 2, WaitMs);

        w->Server->ServerBlockAddress(QStringLiteral("127.0.0.1"));
        QTRY_VERIFY_WITH_TIMEOUT(peer.state() == QAbstractSocket::UnconnectedState, WaitMs);
        // The system can complete a TCP connection before the program refuses it, so the refusal
        // is looked for in the server's log and not in this socket's state.
        QTcpSocket again;
        again.connectToHost(QStringLiteral("127.0.0.1"), port);
        QTRY_VERIFY_WITH_TIMEOUT(
            linesOf(w->ServerStatusMemo).contains(QStringLiteral("127.0.0.1 연결 거부 - 차단된 주소")),
            WaitMs);

        w->close();
        w = std::make_unique<TMarletMainForm>();
        QCOMPARE(w->Server->Access->blocked(), QStringList{"127.0.0.1"});
        w->Server->Access->unblock(QStringLiteral("127.0.0.1"));
        // Built without closing the previous window, so unblock() must have taken effect on the
        // stored list by itself.
        w = std::make_unique<TMarletMainForm>();
        QVERIFY(w->Server->Access->blocked().isEmpty());
    }
};

int main(int argc, char *argv[])
{
    // Comes before the application and the tests, because init() deletes the settings and
    // known-servers files of whichever user folders are in force.
    useScratchUserFolders();
    MarletApplication app(argc, argv);
    TrustTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TrustTest.moc"
