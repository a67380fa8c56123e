// The tabs in raw mode, offscreen, against loopback sockets of the test's own: the traffic view and its
// hex toggle, what the message box refuses, saved messages across a restart of the tab, automatic
// answers, the record of the traffic, and the counters of the grid and of the client's counts line.

#include "app/ClientPage.h"
#include "app/DataGrid.h"
#include "app/LogView.h"
#include "app/MarletApplication.h"
#include "app/MemoryData.h"
#include "app/RawTools.h"
#include "app/RulesPanel.h"
#include "app/SavedMessagesPanel.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "app/TrafficView.h"
#include "client/TcpClient.h"
#include "raw/Escapes.h"
#include "server/TcpServer.h"

#include "ScratchUserFolders.h"
#include "WindowTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxyFactory>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace tolvane;

namespace {

constexpr int WaitMs = 10000;

raw::Entry entryOf(traffic::Direction direction, const QByteArray &bytes)
{
    raw::Entry e;
    e.stream = 1;
    e.address = QStringLiteral("127.0.0.1");
    e.direction = direction;
    e.time = 1700000000000;
    e.bytes = bytes;
    return e;
}

QStringList rows(const TrafficView &view)
{
    QStringList texts;
    for (qint64 row = 0; row < view.rowCount(); ++row)
        texts << view.rowText(row);
    return texts;
}

// What the view shows of entries, made from their bytes alone.
QStringList expectedRows(const std::vector<raw::Entry> &entries, bool hex)
{
    QStringList texts;
    for (const raw::Entry &e : entries) {
        texts << raw::entryHead(e);
        if (hex) {
            texts << raw::hexDumpLines(e.bytes);
            continue;
        }
        qsizetype start = 0;
        while (start < e.bytes.size()) {
            const qsizetype lf = e.bytes.indexOf('\n', start);
            const qsizetype end = lf < 0 ? e.bytes.size() : lf + 1;
            texts << raw::showEscaped(QByteArrayView(e.bytes).sliced(start, end - start), raw::Encoding::Utf8,
                                      false);
            start = end;
        }
    }
    return texts;
}

QByteArray allBytes(const TrafficView &view, traffic::Direction direction)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < view.entryCount(); ++i)
        if (view.store().info(i).direction == direction)
            bytes += view.store().bytes(i);
    return bytes;
}

// What a socket of the test has read so far, added to what it read before.
QByteArray readMore(QTcpSocket &socket, QByteArray &so)
{
    so += socket.readAll();
    return so;
}

} // namespace

class RawModeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // Each case starts with nothing remembered.
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tolvane"),
                  QStringLiteral("Tolvane"))
            .clear();
    }

    // --- The traffic view ------------------------------------------------------------------------------

    // The toggle redraws the same bytes the other way, and back; nothing is lost by switching, and copy
    // gives the selected entries' bytes in the form shown.
    void theHexToggleRedrawsTheSameBytes()
    {
        TrafficView view;
        view.resize(600, 300);
        QByteArray binary;
        for (int b = 0; b < 256; ++b)
            binary += char(b);
        const std::vector<raw::Entry> entries{
            entryOf(traffic::Direction::Out, "GET / HTTP/1.0\r\n\r\n"),
            entryOf(traffic::Direction::In, "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody"),
            entryOf(traffic::Direction::In, binary)};
        view.append(entries);
        const QStringList text = rows(view);
        QCOMPARE(text, expectedRows(entries, false));
        view.grab();
        view.setHex(true);
        QCOMPARE(rows(view), expectedRows(entries, true));
        view.grab();
        view.setHex(false);
        QCOMPARE(rows(view), text);

        view.selectEntries(1, 2);
        QCOMPARE(view.selectedText(), raw::showEscaped(entries[1].bytes, raw::Encoding::Utf8) +
                                          QLatin1Char('\n') +
                                          raw::showEscaped(entries[2].bytes, raw::Encoding::Utf8));
        view.setHex(true);
        QCOMPARE(view.selectedText(),
                 raw::hexBytes(entries[1].bytes) + QLatin1Char('\n') + raw::hexBytes(entries[2].bytes));
        for (qsizetype i = 0; i < qsizetype(entries.size()); ++i)
            QCOMPARE(view.store().bytes(i), entries[size_t(i)].bytes);
    }

    // The bytes go to the spill file, not to memory: a burst far larger than the cache leaves a record
    // per entry in memory, and every entry still reads back whole.
    void aBurstIsKeptOutsideMemory()
    {
        TrafficView view;
        view.resize(600, 300);
        view.show();
        constexpr int Entries = 512; // 32 MiB
        QByteArray chunk(64 * 1024, 'x');
        for (int i = 0; i < Entries; ++i) {
            chunk[0] = char(i);
            view.append({entryOf(traffic::Direction::In, chunk)});
        }
        view.setHex(true);
        QVERIFY(view.store().hasSpillFile());
        QCOMPARE(view.rowCount(), qint64(Entries) * (1 + 64 * 1024 / 16));
        QVERIFY2(view.store().memoryBytes() < 4 * 1024 * 1024,
                 qPrintable(QString::number(view.store().memoryBytes())));
        QCOMPARE(view.store().bytes(7).at(0), char(7));
        QCOMPARE(view.store().bytes(7).size(), chunk.size());
        QVERIFY(view.isAtEnd());
    }

    // Many small entries (many peers' short requests, say): their records go to the spill file a page at
    // a time, and the rows of either form still lead to the right entry across the pages.
    void manySmallEntriesAreLaidOutAcrossPages()
    {
        TrafficView view;
        view.resize(600, 300);
        constexpr int Entries = 200000;
        qint64 textRows = 0;
        qint64 hexRows = 0;
        const auto bytesOf = [](int i) {
            return QByteArray("entry ") + QByteArray::number(i) + (i % 3 == 0 ? "\nmore" : "");
        };
        for (int i = 0; i < Entries; ++i) {
            const QByteArray bytes = bytesOf(i);
            view.append({entryOf(i % 2 ? traffic::Direction::In : traffic::Direction::Out, bytes)});
            textRows += 1 + (i % 3 == 0 ? 2 : 1);
            hexRows += 1 + (bytes.size() + 15) / 16;
        }
        QCOMPARE(view.rowCount(), textRows);
        QVERIFY2(view.store().memoryBytes() < 4 * 1024 * 1024,
                 qPrintable(QString::number(view.store().memoryBytes())));
        for (bool hex : {false, true}) {
            view.setHex(hex);
            QCOMPARE(view.rowCount(), hex ? hexRows : textRows);
            for (int i : {0, 1, 4095, 4096, 4097, 12345, 99999, Entries - 1}) {
                const qint64 first = view.store().firstRow(i, hex);
                QCOMPARE(view.store().locate(first, hex), std::make_pair(qsizetype(i), qint64(0)));
                const raw::Entry e =
                    entryOf(i % 2 ? traffic::Direction::In : traffic::Direction::Out, bytesOf(i));
                QCOMPARE(view.rowText(first), raw::entryHead(e));
                QCOMPARE(view.rowText(first + 1), expectedRows({e}, hex).at(1));
            }
        }
    }

    // --- Sending --------------------------------------------------------------------------------------

    void malformedInputIsRefusedAndNothingGoes_data()
    {
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("bad");
        QTest::addColumn<QString>("good");
        QTest::addColumn<QByteArray>("goodBytes");
        QTest::newRow("escape") << false << QStringLiteral("abc\\q") << QStringLiteral("ok\\r\\n\\x00")
                                << QByteArray("ok\r\n\0", 5);
        QTest::newRow("short \\x") << false << QStringLiteral("\\x4") << QStringLiteral("\\x41")
                                   << QByteArray("A");
        QTest::newRow("odd hex") << true << QStringLiteral("48 6") << QStringLiteral("48 69 ff")
                                 << QByteArray("Hi\xff");
        QTest::newRow("not hex") << true << QStringLiteral("4g") << QStringLiteral("00")
                                 << QByteArray(1, '\0');
    }

    // A malformed text is refused with its reason in the status log and the box keeps it; nothing of it
    // reaches the server, which gets the next good one alone, byte for byte.
    void malformedInputIsRefusedAndNothingGoes()
    {
        QFETCH(bool, hex);
        QFETCH(QString, bad);
        QFETCH(QString, good);
        QFETCH(QByteArray, goodBytes);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        page.Raw->HexInputCheckBox->setChecked(hex);
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);

        page.ClientMsgEdit->setText(bad);
        page.ClientEnterButtonClick();
        const raw::Parsed why = hex ? raw::parseHex(bad) : raw::parseEscaped(bad);
        QVERIFY(!why.ok);
        QCOMPARE(linesOf(page.ClientStatusMemo).last(), why.error);
        QCOMPARE(page.ClientMsgEdit->text(), bad);

        page.ClientMsgEdit->setText(good);
        page.ClientEnterButtonClick();
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT(readMore(*peer, got), goodBytes, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(allBytes(*page.Raw->View, traffic::Direction::Out), goodBytes, WaitMs);
    }

    // The server's sends: a malformed one is refused, a good one goes to the peer as it is, with the line
    // ending chosen.
    void theServerRefusesMalformedInputToo()
    {
        ServerPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        page.Raw->LineEndingBox->setCurrentIndex(2); // CR LF
        QTcpSocket peer;
        QVERIFY(startServerWithPeer(page, peer));
        page.ServerMsgEdit->setText(QStringLiteral("\\"));
        page.ServerEnterButtonClick();
        QCOMPARE(linesOf(page.ServerStatusMemo).last(), raw::parseEscaped(QStringLiteral("\\")).error);
        page.ServerMsgEdit->setText(QStringLiteral("PING"));
        page.ServerEnterButtonClick();
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT(readMore(peer, got), QByteArray("PING\r\n"), WaitMs);
        peer.write("+PONG\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(allBytes(*page.Raw->View, traffic::Direction::In), QByteArray("+PONG\r\n"),
                                  WaitMs);
        page.ServerConnect(false);
    }

    // Unless "전체에게 전달" is checked, the operator's bytes, typed or saved, go to the peer of the grid's
    // current row alone.
    void theServerSendsToTheChosenPeer()
    {
        ServerPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        QTcpSocket first;
        QTcpSocket second;
        QVERIFY(startServerWithPeer(page, first));
        QVERIFY(addPeer(page, second, QStringLiteral("127.0.0.2")));
        page.AllCheckBox->setChecked(false);
        page.MemoryData->setCurrentRow(3);
        QCOMPARE(page.MemoryData->currentIpAddr(), QStringLiteral("127.0.0.2"));
        page.ServerMsgEdit->setText(QStringLiteral("only you\\n"));
        page.ServerEnterButtonClick();
        page.Raw->Messages->addMessage(
            {QStringLiteral("m"), raw::SavedMessage::Form::Text, QStringLiteral("+"), 0});
        page.Raw->sendSaved(0);
        page.AllCheckBox->setChecked(true);
        page.ServerMsgEdit->setText(QStringLiteral("all"));
        page.ServerEnterButtonClick();
        QByteArray toFirst;
        QByteArray toSecond;
        // The typed and the saved one go by ways of their own: in either order.
        QTRY_COMPARE_WITH_TIMEOUT(readMore(second, toSecond).size(), qsizetype(13), WaitMs);
        QVERIFY2(toSecond.contains("only you\n") && toSecond.contains('+') && toSecond.contains("all"),
                 toSecond.constData());
        QTRY_COMPARE_WITH_TIMEOUT(readMore(first, toFirst), QByteArray("all"), WaitMs);
        page.ServerConnect(false);
    }

    // --- Saved messages -------------------------------------------------------------------------------

    // Kept in the settings as they change: a new tab has them, with the other raw choices, and sends
    // one by its key.
    void savedMessagesAreKeptAcrossARestart()
    {
        raw::SavedMessage text{QStringLiteral("인사"), raw::SavedMessage::Form::Text,
                               QStringLiteral("hi\\tthere\\n"), 0};
        raw::SavedMessage hex{QStringLiteral("bytes"), raw::SavedMessage::Form::Hex,
                              QStringLiteral("00 01 ff"), 250};
        {
            ClientPage page({});
            page.Raw->RawCheckBox->setChecked(true);
            page.Raw->EncodingBox->setCurrentIndex(int(raw::Encoding::Cp949));
            page.Raw->HexViewCheckBox->setChecked(true);
            SavedMessagesPanel &panel = *page.Raw->Messages;
            // The editor keeps only what parses, and says why not.
            QVERIFY(
                !panel.check({QStringLiteral("bad"), raw::SavedMessage::Form::Hex, QStringLiteral("4"), 0})
                     .isEmpty());
            panel.editDialog = [&](QWidget *, const raw::SavedMessage &, const auto &check) {
                return check(text).isEmpty() ? std::optional<raw::SavedMessage>(text) : std::nullopt;
            };
            panel.AddButton->click();
            panel.addMessage(hex);
        }
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        QVERIFY(page.Raw->RawCheckBox->isChecked());
        QCOMPARE(page.Raw->encoding(), raw::Encoding::Cp949);
        QVERIFY(page.Raw->View->isHex());
        const std::vector<raw::SavedMessage> &kept = page.Raw->Messages->messages();
        QCOMPARE(kept.size(), size_t(2));
        for (size_t i = 0; i < 2; ++i) {
            const raw::SavedMessage &want = i == 0 ? text : hex;
            QCOMPARE(kept[i].name, want.name);
            QCOMPARE(kept[i].form, want.form);
            QCOMPARE(kept[i].content, want.content);
            QCOMPARE(kept[i].delayMs, want.delayMs);
        }
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        page.ClientMsgEdit->setFocus();
        QTest::keyClick(page.ClientMsgEdit, Qt::Key_2, Qt::ControlModifier);
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT(readMore(*peer, got), QByteArray("\x00\x01\xff", 3), WaitMs);
    }

    // Saved messages the settings hold in a form that can't be read are refused with the reason, and the
    // tab starts without them.
    void unreadableSavedMessagesAreRefused()
    {
        Settings().setText(QStringLiteral("client/messages"), QStringLiteral("only a name\n"));
        ClientPage page({});
        QVERIFY(page.Raw->Messages->messages().empty());
        QCOMPARE(linesOf(page.ClientStatusMemo),
                 QStringList{raw::parseMessages(QStringLiteral("only a name\n")).error});
    }

    // A repeat sends the chosen message the times asked and shows the count; a stop ends one that runs
    // until stopped.
    void aRepeatSendsTheTimesAskedAndAStopEndsIt()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        page.Raw->Messages->addMessage(
            {QStringLiteral("x"), raw::SavedMessage::Form::Text, QStringLiteral("x"), 0});
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);
        SavedMessagesPanel &panel = *page.Raw->Messages;
        panel.setCurrentIndex(0);
        panel.IntervalBox->setValue(1);
        panel.TimesBox->setValue(5);
        panel.RepeatButton->click();
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT(readMore(*peer, got), QByteArray("xxxxx"), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(panel.ProgressLabel->text().startsWith(QStringLiteral("보낸 횟수: 5 / 5")),
                                 WaitMs);

        panel.TimesBox->setValue(0);
        panel.RepeatButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(readMore(*peer, got).size() > 10, WaitMs);
        panel.StopButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(panel.ProgressLabel->text().endsWith(QStringLiteral("(정지)")), WaitMs);
        // Whatever was sent by the stop has arrived once the connection ends; nothing after.
        page.ClientConnect(false);
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, WaitMs);
        readMore(*peer, got);
        QCOMPARE(allBytes(*page.Raw->View, traffic::Direction::Out), got);
    }

    // The list in order, each after its delay, in one go.
    void aSequenceSendsTheListInOrder()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        SavedMessagesPanel &panel = *page.Raw->Messages;
        panel.addMessage({QStringLiteral("a"), raw::SavedMessage::Form::Text, QStringLiteral("one\\n"), 30});
        panel.addMessage({QStringLiteral("b"), raw::SavedMessage::Form::Hex, QStringLiteral("74 77 6f"), 0});
        panel.addMessage({QStringLiteral("c"), raw::SavedMessage::Form::Text, QStringLiteral("three"), 20});
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);
        panel.SequenceButton->click();
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT(readMore(*peer, got), QByteArray("one\ntwothree"), WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(panel.ProgressLabel->text().endsWith(QStringLiteral("(끝)")), WaitMs);
    }

    // "보내기" sends a file's bytes as they are, with nothing in front.
    void aFileGoesAsItIs()
    {
        QTemporaryDir dir;
        QByteArray bytes;
        for (int i = 0; i < 300000; ++i)
            bytes += char(i * 7);
        const QString path = dir.filePath(QStringLiteral("blob.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);
        page.ClientMsgEdit->setText(path);
        page.ClientFileUpButtonClick();
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT(readMore(*peer, got).size(), bytes.size(), WaitMs);
        QCOMPARE(got, bytes);
    }

    // --- Automatic answers ----------------------------------------------------------------------------

    // A bad rule is refused with its line and leaves the rules as they were; a good one answers, also
    // across the edge of two reads, and the answer shows as the rule's.
    void rulesAnswerAndABadOneIsRefused()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        RulesPanel &rules = *page.Raw->Rules;
        QVERIFY(rules.apply(QStringLiteral("contains\tPING\t+PONG\\r\\n\n")));
        QVERIFY(!rules.apply(QStringLiteral("# first\ncontains\tA\tB\nwhatever\tx\ty\n")));
        QVERIFY(rules.StatusLabel->text().contains(QStringLiteral("3번째 줄")));
        QCOMPARE(rules.rules().size(), size_t(1));
        rules.setOn(true);
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);
        peer->write("..PI");
        QVERIFY(peer->waitForBytesWritten(WaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(allBytes(*page.Raw->View, traffic::Direction::In) == "..PI", WaitMs);
        peer->write("NG..");
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT(readMore(*peer, got), QByteArray("+PONG\r\n"), WaitMs);
        const TrafficView &view = *page.Raw->View;
        QTRY_VERIFY_WITH_TIMEOUT(view.entryCount() > 0 &&
                                     view.store().info(view.entryCount() - 1).origin == traffic::Origin::Rule,
                                 WaitMs);
        QVERIFY(Settings().text(QStringLiteral("client/rules"))->contains(QStringLiteral("PONG")));
    }

    // --- Records --------------------------------------------------------------------------------------

    // "기록 저장" writes the traffic as it happens: a text dump as the view shows it, or a pcap capture.
    void theRecordIsWrittenAsTheTrafficGoes_data()
    {
        QTest::addColumn<bool>("capture");
        QTest::newRow("text") << false;
        QTest::newRow("pcap") << true;
    }

    void theRecordIsWrittenAsTheTrafficGoes()
    {
        QFETCH(bool, capture);
        QTemporaryDir dir;
        const QString path = dir.filePath(capture ? QStringLiteral("t.pcap") : QStringLiteral("t.txt"));
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        page.Raw->saveDialog = [&](QWidget *, QString *filter) {
            *filter = capture ? RawTools::captureFilter() : RawTools::dumpFilter();
            return path;
        };
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);
        page.Raw->RecordButton->click();
        QVERIFY(page.Raw->isRecording());
        QCOMPARE(page.Raw->RecordButton->text(), QStringLiteral("기록 중지"));
        peer->write("hello record");
        QTRY_COMPARE_WITH_TIMEOUT(allBytes(*page.Raw->View, traffic::Direction::In),
                                  QByteArray("hello record"), WaitMs);
        page.Raw->RecordButton->click();
        QVERIFY(!page.Raw->isRecording());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        if (capture) {
            QVERIFY(written.startsWith("\xd4\xc3\xb2\xa1") || written.startsWith("\xa1\xb2\xc3\xd4"));
            QVERIFY(written.contains("hello record"));
            // What a reader of captures makes of it: the bytes that came, from the server's end.
            if (const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
                !tshark.isEmpty()) {
                // Through popen, which the thread sanitizer can follow (a fork from QProcess it can't).
                const QByteArray command = QFile::encodeName(tshark) + " -r '" + QFile::encodeName(path) +
                                           "' -qz follow,tcp,raw,0 2>/dev/null";
                std::FILE *follow = ::popen(command.constData(), "r");
                QVERIFY(follow);
                QByteArray out;
                char chunk[4096];
                for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, follow)) > 0;)
                    out.append(chunk, qsizetype(n));
                QCOMPARE(::pclose(follow), 0);
                QVERIFY2(out.contains(QByteArray("hello record").toHex()), out.constData());
            }
        } else {
            QVERIFY(written.contains(raw::entryHead(page.Raw->View->store().entry(0)).toUtf8()));
            QVERIFY(written.contains("hello record"));
        }
    }

    // --- Counters -------------------------------------------------------------------------------------

    void theGridCountsEachPeer_data()
    {
        QTest::addColumn<bool>("raw");
        QTest::newRow("protocol") << false;
        QTest::newRow("raw") << true;
    }

    // In either mode, each peer's row tells what it sent and was sent, and its rate.
    void theGridCountsEachPeer()
    {
        QFETCH(bool, raw);
        ServerPage page({});
        page.Raw->RawCheckBox->setChecked(raw);
        MemoryData &data = *page.MemoryData;
        // After the address, whether the peer's key is known, then its traffic.
        const int first = ServerPage::KeyColumn + 1;
        QCOMPARE(data.columnCount(), first + int(ServerPage::trafficColumns().size()));
        QCOMPARE(data.headerData(ServerPage::KeyColumn, Qt::Horizontal).toString(), QStringLiteral("키"));
        for (int column = first; column < data.columnCount(); ++column)
            QCOMPARE(data.headerData(column, Qt::Horizontal).toString(),
                     ServerPage::trafficColumns()[column - first]);
        QTcpSocket peer;
        QVERIFY(startServerWithPeer(page, peer));
        const QByteArray line = "hello\r\n";
        peer.write(line);
        const auto cell = [&](int column) {
            return data.data(data.index(data.recordCount() - 1, column)).toString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(cell(first), QString::number(line.size()), WaitMs);
        QCOMPARE(cell(first + 2), QStringLiteral("1"));
        QVERIFY(cell(first + 4).contains(QStringLiteral("B/s")));
        // A plain peer shows no key.
        QCOMPARE(cell(ServerPage::KeyColumn), QString());
        page.ServerConnect(false);
    }

    // The client's counts line, in either mode.
    void theClientShowsItsCounts()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        ClientPage page({});
        page.Raw->RawCheckBox->setChecked(true);
        std::unique_ptr<QTcpSocket> peer = connectClient(page, server);
        QVERIFY(peer);
        peer->write("12345");
        QTRY_VERIFY_WITH_TIMEOUT(page.ClientCountsLabel->text().startsWith(QStringLiteral("받음 5 바이트")),
                                 WaitMs);
    }

private:
    std::unique_ptr<QTcpSocket> connectClient(ClientPage &page, QTcpServer &server)
    {
        page.ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        page.ClientPortEdit->setEditText(QString::number(server.serverPort()));
        page.ClientConnect(true);
        if (!QTest::qWaitFor([&] { return page.isClientConnected() && server.hasPendingConnections(); },
                             WaitMs))
            return nullptr;
        return std::unique_ptr<QTcpSocket>(server.nextPendingConnection());
    }

    bool startServerWithPeer(ServerPage &page, QTcpSocket &peer)
    {
        const quint16 port = serverPort();
        page.ServerIpEdit->setEditText(QStringLiteral("127.0.0.10"));
        page.ServerPortEdit->setEditText(QString::number(port));
        page.ServerAnnounceCheckBox->setChecked(false);
        page.ServerConnect(true);
        if (!page.isServerActive())
            return false;
        return addPeer(page, peer, QStringLiteral("127.0.0.1"));
    }

    // A peer from a loopback address of its own, listed in the grid.
    bool addPeer(ServerPage &page, QTcpSocket &peer, const QString &from)
    {
        const int rows = page.MemoryData->recordCount();
        if (!peer.bind(QHostAddress(from)))
            return false;
        peer.connectToHost(QHostAddress::LocalHost, page.TcpServer->port());
        return peer.waitForConnected(WaitMs) &&
               QTest::qWaitFor([&] { return page.MemoryData->recordCount() == rows + 1; }, WaitMs);
    }
};

int main(int argc, char *argv[])
{
    useScratchUserFolders();
    MarletApplication app(argc, argv);
    // Loopback only: no system proxy is asked about the test's own sockets.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    RawModeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "RawModeTest.moc"
