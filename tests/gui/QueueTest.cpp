// The tabs' transfer queues and who may send, offscreen, driven by the real engines of one window: its
// Server tab encrypted and its Client tab connected to it over loopback, two Tolvanes with keys of their
// own in the scratch data folder.

#include "app/ClientPage.h"
#include "app/ErrorReport.h"
#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/PercentBar.h"
#include "app/QueuePanel.h"
#include "app/SenderPrompt.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "app/StatusLamp.h"
#include "app/TransferQueue.h"
#include "client/TcpClient.h"
#include "server/TcpServer.h"
#include "tls/KnownSenders.h"
#include "tls/KnownServers.h"
#include "tls/TlsIdentity.h"

#include "ScratchUserFolders.h"
#include "WindowTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvane;

namespace {

constexpr int WaitMs = 20000;

bool writeFile(const QString &path, qint64 size, char fill = 'x')
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(64 * 1024, fill);
    for (qint64 left = size; left > 0; left -= chunk.size())
        if (f.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0)
            return false;
    return true;
}

// A folder's tree as relative paths, each file with its SHA-256, each folder with "/".
QStringList treeOf(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            entries << relative + QLatin1Char('/');
            continue;
        }
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&f);
        entries << relative + QLatin1Char(' ') + QString::fromLatin1(hash.result().toHex());
    }
    entries.sort();
    return entries;
}

// The states of a queue's rows as a person reads them, "name: state" each.
QStringList rowsOf(const TransferQueue &queue)
{
    QStringList rows;
    for (int row = 0; row < queue.rowCount(); ++row)
        rows << queue.data(queue.index(row, TransferQueue::NameColumn)).toString() + QStringLiteral(": ") +
                    queue.data(queue.index(row, TransferQueue::StateColumn)).toString();
    return rows;
}

bool allOver(const TransferQueue &queue)
{
    for (const TransferQueue::Item &item : queue.items())
        if (!TransferQueue::isOver(item.state))
            return false;
    return queue.rowCount() > 0;
}

} // namespace

class QueueTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TMarletMainForm> w;
    QStringList reports;
    ErrorReport::Presenter previousPresenter;
    QTemporaryDir source;

    bool startServer(bool tls)
    {
        const quint16 port = serverPort();
        w->Server->ServerTlsCheckBox->setChecked(tls);
        // Nothing of the local network: the tests talk over loopback alone.
        w->Server->ServerAnnounceCheckBox->setChecked(false);
        w->ServerPortEdit->setEditText(QString::number(port));
        w->Server->ServerConnectButtonClick();
        if (!w->TcpServer->isActive())
            return false;
        if (tls) {
            // The client has met this server before: no first-contact question.
            const QString fingerprint = tls::TlsIdentity::loadOrCreate(tls::dataFolder()).fingerprint();
            tls::KnownServers().remember(QStringLiteral("127.0.0.1"), port, fingerprint);
        }
        w->Client->ClientTlsCheckBox->setChecked(tls);
        w->ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w->ClientPortEdit->setEditText(QString::number(port));
        w->Client->ClientConnectButtonClick();
        return QTest::qWaitFor(
            [&] { return w->ClientConnectLED->isActive() && w->MemoryData->recordCount() == 2; }, WaitMs);
    }
    // The download folder is beside the program, shared with the other tests of this folder: only the
    // names these tests use go, with their parts.
    // The download folder is beside the program, shared with the other tests of this folder: only the
    // names these tests use go, with their parts.
    void removeOwnFiles()
    {
        QDir down(w->DownPath());
        for (const QFileInfo &entry :
             down.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (entry.fileName().startsWith(QLatin1String("q-")) ||
                entry.fileName().startsWith(QLatin1String(".q-"))) {
                if (entry.isDir())
                    QDir(entry.filePath()).removeRecursively();
                else
                    QFile::remove(entry.filePath());
            }
    }
    QString keyCell() const
    {
        const MemoryData &data = *w->MemoryData;
        return data.data(data.index(data.recordCount() - 1, ServerPage::KeyColumn)).toString();
    }
    void choosePolicy(int index)
    {
        w->Server->SenderPolicyBox->setCurrentIndex(index);
        w->Server->SenderPolicyBoxChange(index);
    }

private Q_SLOTS:
    void init()
    {
        reports.clear();
        previousPresenter =
            ErrorReport::setPresenter([this](QWidget *, const QString &text) { reports << text; });
        QFile::remove(Settings().fileName());
        QFile::remove(tls::KnownServers::defaultFile());
        QFile::remove(tls::KnownSenders::defaultFile());
        w = std::make_unique<TMarletMainForm>();
        w->show();
        removeOwnFiles();
    }

    void cleanup()
    {
        removeOwnFiles();
        w.reset();
        ErrorReport::setPresenter(previousPresenter);
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('|'))));
    }

    // Files and a folder queued together go one after the other; each row ends done, the folder's items
    // each with its own row; the totals count them all; the tree arrives as it is here.
    void filesAndAFolderGoInTurn()
    {
        QVERIFY(startServer(true));
        const QString one = source.filePath(QStringLiteral("q-하나.bin"));
        const QString two = source.filePath(QStringLiteral("q-two.bin"));
        const QString tree = source.filePath(QStringLiteral("q-나무"));
        QVERIFY(writeFile(one, 300000, '1'));
        QVERIFY(writeFile(two, 5000, '2'));
        QVERIFY(writeFile(tree + QStringLiteral("/a/b.txt"), 1234, 'b'));
        QVERIFY(writeFile(tree + QStringLiteral("/c.txt"), 0));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/빈 폴더")));

        TransferQueue &queue = *w->Client->Queue;
        w->Client->ClientQueuePaths({one, two, tree});
        // One at a time: only the first is under way at first, the rest wait.
        QCOMPARE(rowsOf(queue), (QStringList{"q-하나.bin: 보내는 중", "q-two.bin: 대기", "q-나무/: 대기"}));
        QVERIFY(!w->Client->QueueView->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(allOver(queue), WaitMs);
        const QStringList rows = rowsOf(queue);
        QVERIFY2(rows.mid(0, 3) == QStringList({"q-하나.bin: 완료", "q-two.bin: 완료", "q-나무/: 완료"}),
                 qPrintable(rows.join('|')));
        QVERIFY2(rows.contains(QStringLiteral("q-나무/a/b.txt: 완료")), qPrintable(rows.join('|')));
        QVERIFY2(rows.contains(QStringLiteral("q-나무/빈 폴더: 완료")), qPrintable(rows.join('|')));
        for (const QString &row : rows)
            QVERIFY2(row.endsWith(QStringLiteral(": 완료")), qPrintable(row));
        const TransferQueue::Totals totals = queue.totals();
        QCOMPARE(totals.done, totals.all);
        QCOMPARE(totals.bytesAll, qint64(300000 + 5000 + 1234));
        QCOMPARE(totals.bytesDone, totals.bytesAll);
        QCOMPARE(w->Client->QueueView->TotalsLabel->text(), TransferQueue::totalsText(totals));
        QCOMPARE(treeOf(w->DownPath() + QStringLiteral("q-나무")), treeOf(tree));

        // The same folder asked back: this side holds each file already, so each is skipped.
        w->Client->QueueView->ClearButton->click();
        QVERIFY(w->Client->QueueView->isHidden());
        w->ClientMsgEdit->setText(QStringLiteral("q-나무/"));
        w->Client->ClientFileDownButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(allOver(queue), WaitMs);
        const QStringList back = rowsOf(queue);
        QVERIFY2(back.contains(QStringLiteral("q-나무/: 완료")), qPrintable(back.join('|')));
        QVERIFY2(back.contains(QStringLiteral("q-나무/a/b.txt: 건너뜀")), qPrintable(back.join('|')));
    }

    // The operator's pushes go in turn from the Server tab's queue, and arrive as items of the Client
    // tab's queue.
    void pushesArriveInTheClientsQueue()
    {
        QVERIFY(startServer(true));
        const QString file = source.filePath(QStringLiteral("q-밀어.bin"));
        const QString tree = source.filePath(QStringLiteral("q-push-tree"));
        QVERIFY(writeFile(file, 70000, 'p'));
        QVERIFY(writeFile(tree + QStringLiteral("/x/y.bin"), 4321, 'y'));
        // The client's folder is the server's here: the push must make a new copy.
        const QString down = w->DownPath();
        w->Server->ServerQueuePaths({file, tree});
        QTRY_VERIFY_WITH_TIMEOUT(allOver(*w->Server->Queue), WaitMs);
        QVERIFY2(rowsOf(*w->Server->Queue).mid(0, 2) ==
                     QStringList({"q-밀어.bin: 완료", "q-push-tree/: 완료"}),
                 qPrintable(rowsOf(*w->Server->Queue).join('|')));
        QTRY_VERIFY_WITH_TIMEOUT(rowsOf(*w->Client->Queue).contains(QStringLiteral("q-밀어.bin: 완료")) &&
                                     rowsOf(*w->Client->Queue).contains(QStringLiteral("x/y.bin: 완료")),
                                 WaitMs);
        QCOMPARE(treeOf(down + QStringLiteral("q-push-tree")), treeOf(tree));
    }

    // A waiting item cancelled leaves the queue at once; the one under way goes on and ends done.
    void aWaitingItemCancelledLeaves()
    {
        QVERIFY(startServer(true));
        const QString big = source.filePath(QStringLiteral("q-big.bin"));
        const QString next = source.filePath(QStringLiteral("q-next.bin"));
        QVERIFY(writeFile(big, 32 << 20, 'g'));
        QVERIFY(writeFile(next, 100, 'n'));
        TransferQueue &queue = *w->Client->Queue;
        w->Client->ClientQueuePaths({big, next, next});
        // A hash the engine tells of shows on the item under way and on the bar as checking, with its
        // percentage, until the body goes on (told here at once, before the upload can have ended).
        Q_EMIT w->TcpClient->hashProgress(1, 4);
        QCOMPARE(rowsOf(queue).first(), QStringLiteral("q-big.bin: 확인 중 25%"));
        QCOMPARE(w->ClientlProgress->text(), QStringLiteral("25% · 확인 중"));
        Q_EMIT w->TcpClient->hashProgress(4, 4);
        QCOMPARE(rowsOf(queue).first(), QStringLiteral("q-big.bin: 보내는 중"));
        QVERIFY(!w->ClientlProgress->text().contains(QStringLiteral("확인 중")));
        const quint64 second = queue.idAt(1);
        w->Client->QueueView->Table->selectRow(1);
        w->Client->QueueView->CancelButton->click();
        QCOMPARE(rowsOf(queue), (QStringList{"q-big.bin: 보내는 중", "q-next.bin: 대기"}));
        QVERIFY(!queue.find(second));
        // Cancel all takes the rest of the waiting ones and ends the one under way with the connection.
        w->Client->QueueView->CancelAllButton->click();
        QCOMPARE(rowsOf(queue), QStringList{"q-big.bin: 실패: 취소됨"});
        QTRY_VERIFY_WITH_TIMEOUT(!w->ClientConnectLED->isActive(), WaitMs);
    }

    // The server stops a push under way only with its peers: cancelled, the push ends and its target
    // is dropped, with no error box.
    void aPushCancelledDropsItsTarget()
    {
        QVERIFY(startServer(true));
        const QString big = source.filePath(QStringLiteral("q-push-big.bin"));
        QVERIFY(writeFile(big, 32 << 20, 'g'));
        TransferQueue &queue = *w->Server->Queue;
        w->Server->ServerQueuePaths({big});
        QCOMPARE(rowsOf(queue), QStringList{"q-push-big.bin: 보내는 중"});
        w->Server->QueueView->CancelAllButton->click();
        QCOMPARE(rowsOf(queue), QStringList{"q-push-big.bin: 실패: 취소됨"});
        QTRY_VERIFY_WITH_TIMEOUT(!w->ClientConnectLED->isActive(), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(w->MemoryData->recordCount(), 1, WaitMs);
        // The push's end is no error box: the operator ended it.
        QCOMPARE(rowsOf(queue), QStringList{"q-push-big.bin: 실패: 취소됨"});
    }

    // A folder to a server that speaks only the plain protocol is refused before anything goes, with the
    // engine's line in the item and the box; the next item goes all the same.
    void aFolderToAPlainPeerIsRefused()
    {
        QVERIFY(startServer(false));
        const QString tree = source.filePath(QStringLiteral("q-plain-tree"));
        const QString file = source.filePath(QStringLiteral("q-after.bin"));
        QVERIFY(writeFile(tree + QStringLiteral("/f.bin"), 10));
        QVERIFY(writeFile(file, 10));
        w->Client->ClientQueuePaths({tree, file});
        QCOMPARE(reports.size(), 1);
        const QString line = reports.takeFirst();
        const TransferQueue &queue = *w->Client->Queue;
        QCOMPARE(queue.items().first().state, TransferQueue::State::Failed);
        QCOMPARE(ErrorReport::boxText(queue.items().first().reason), line);
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(queue).value(1), QStringLiteral("q-after.bin: 완료"), WaitMs);
        QVERIFY(!QFileInfo::exists(w->DownPath() + QStringLiteral("q-plain-tree")));
    }

    void whoSends_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<QString>("button"); // empty: no question
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("knownAfter");
        QTest::newRow("any") << 0 << QString() << "완료" << false;
        QTest::newRow("known") << 1 << QString() << "실패" << false;
        QTest::newRow("ask, 받기") << 2 << "받기"
                                   << "완료" << false;
        QTest::newRow("ask, 거절") << 2 << "거절"
                                   << "실패" << false;
        QTest::newRow("ask, 항상 받기") << 2 << "항상 받기"
                                        << "완료" << true;
    }

    // The grid tells the client's key as not known; the upload is taken, refused or asked about as the
    // policy says, the question answered through the dialog's buttons by their text; "항상 받기" makes
    // the key known, and the next upload is not asked about.
    void whoSends()
    {
        QFETCH(int, policy);
        QFETCH(QString, button);
        QFETCH(QString, state);
        QFETCH(bool, knownAfter);
        choosePolicy(policy);
        QVERIFY(startServer(true));
        QTRY_COMPARE_WITH_TIMEOUT(keyCell(), ServerPage::keyUnknownText(), WaitMs);
        const QString file = source.filePath(QStringLiteral("q-who.bin"));
        QVERIFY(writeFile(file, 2000, 'w'));
        w->Client->ClientQueuePaths({file});
        SenderPrompt *prompt = w->Server->Prompt;
        if (!button.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(prompt->isVisible(), WaitMs);
            // Not modal: the window goes on meanwhile.
            QVERIFY(!prompt->isModal());
            QVERIFY(prompt->TextLabel->text().contains(QStringLiteral("127.0.0.1")));
            QPushButton *chosen = nullptr;
            for (QPushButton *b : prompt->findChildren<QPushButton *>())
                if (b->text() == button)
                    chosen = b;
            QVERIFY(chosen);
            chosen->click();
            QVERIFY(!prompt->isVisible());
        }
        const TransferQueue &queue = *w->Client->Queue;
        QTRY_VERIFY_WITH_TIMEOUT(allOver(queue), WaitMs);
        QVERIFY2(rowsOf(queue).first().startsWith(QStringLiteral("q-who.bin: ") + state),
                 qPrintable(rowsOf(queue).join('|')));
        QVERIFY(!prompt->isVisible());
        QCOMPARE(keyCell(), knownAfter ? ServerPage::keyKnownText() : ServerPage::keyUnknownText());
        // Failed uploads tell the server's refusal in the box.
        reports.clear();
        if (knownAfter) {
            w->Client->ClientQueuePaths({file});
            QTRY_VERIFY_WITH_TIMEOUT(allOver(queue), WaitMs);
            QCOMPARE(rowsOf(queue).value(1), QStringLiteral("q-who.bin: 완료"));
            QVERIFY(!prompt->isVisible());
        }
        // The choice is remembered.
        QCOMPARE(Settings().text(QStringLiteral("server/senders")).value_or(QString()),
                 QStringList({"any", "known", "ask"}).value(policy));
    }

    // Questions that come together wait for each other in one dialog that holds nothing up; one the
    // server ends leaves the line unanswered.
    void questionsWaitInTurn()
    {
        QStringList answered;
        SenderPrompt prompt([&](quint64 question, const QString &, SenderPrompt::Answer answer) {
            answered << QStringLiteral("%1 %2").arg(question).arg(int(answer));
        });
        prompt.ask(1, QStringLiteral("127.0.0.1"), QStringLiteral("AA"));
        prompt.ask(2, QStringLiteral("127.0.0.2"), QStringLiteral("BB"));
        prompt.ask(3, QStringLiteral("127.0.0.3"), QStringLiteral("CC"));
        QCOMPARE(prompt.shown(), quint64(1));
        QCOMPARE(prompt.waiting(), 2);
        prompt.end(2);
        prompt.AlwaysButton->click();
        QCOMPARE(prompt.shown(), quint64(3));
        QVERIFY(prompt.TextLabel->text().contains(QStringLiteral("CC")));
        prompt.end(3);
        QCOMPARE(prompt.shown(), quint64(0));
        QVERIFY(!prompt.isVisible());
        QCOMPARE(answered, QStringList{"1 2"});
    }
};

int main(int argc, char *argv[])
{
    useScratchUserFolders();
    MarletApplication app(argc, argv);
    QueueTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "QueueTest.moc"
