// What the window adds to the two tabs: transfer speed and time left, remembered settings, files
// dropped on the message boxes, and names for accessibility tools.

#include "app/AddressDiscovery.h"
#include "app/ClientPage.h"
#include "app/ErrorReport.h"
#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/PercentBar.h"
#include "app/QueuePanel.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "app/StatusLamp.h"
#include "app/TransferQueue.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "session/TransferFigures.h"

#include "ScratchUserFolders.h"
#include "WindowTestSupport.h"
#include "support/RawPeer.h"

#include "app/LogView.h"
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QUrl>

#include <memory>
#include <utility>
#include <vector>

#include <sys/ioctl.h>

using namespace tolvane;

namespace {

// Longest time in milliseconds a timed check waits. It goes on as soon as its condition is met.
constexpr int WaitMs = 10000;

// Sends the two events straight to the widget, as no real drag takes place. In a real drag Qt
// delivers the drop only where the drag was accepted, so acceptance is checked at both steps. A
// failed check here returns from this function alone; the test carries on but is marked failed.
void drop(QWidget *target, const QList<QUrl> &urls)
{
    // The events keep a pointer to this object. It can live on the stack because sendEvent()
    // returns after the event has been handled.
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    QVERIFY(dropped.isAccepted());
}

} // namespace

// The tests of figures, percent bar and history call their classes directly; the others build a
// whole window of their own. init() removes the settings file before each test and data row, so
// windows start from the defaults unless the test stores something first. Errors are collected in
// reports instead of being shown, and cleanup() turns any of them into a failure.
class WindowFeaturesTest : public QObject
{
    Q_OBJECT

private:
    QStringList reports;
    // What setPresenter() returned in init(), put back by cleanup().
    ErrorReport::Presenter previousPresenter;

private Q_SLOTS:
    void init()
    {
        reports.clear();
        previousPresenter =
            ErrorReport::setPresenter([this](QWidget *, const QString &text) { reports << text; });
        QFile::remove(Settings().fileName());
    }

    void cleanup()
    {
        ErrorReport::setPresenter(previousPresenter);
        // After the presenter is restored, since a failing check leaves the function at once.
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('|'))));
    }

    // --- Transfer figures ------------------------------------------------------------------------------

    void rateText_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nothing") << 0.0 << "0 B/s";
        QTest::newRow("bytes") << 999.0 << "999 B/s";
        // Units are steps of 1024, but the change comes once the rounded number would need four
        // digits: 999.6 would round to 1000, so it is shown as 999.6 / 1024 = 0.976, rounded to
        // 0.98.
        QTest::newRow("rounds up into KB") << 999.6 << "0.98 KB/s";
        QTest::newRow("one and a half KB") << 1536.0 << "1.5 KB/s";
        // About three digits are kept, and 12.25 is exact in binary, so this row also fixes that a
        // half is rounded up.
        QTest::newRow("tens of KB") << 12.25 * 1024 << "12.3 KB/s";
        QTest::newRow("hundreds of MB") << 812.0 * 1024 * 1024 << "812 MB/s";
        // Zeros after the point are dropped: "3", not "3.00".
        QTest::newRow("GB") << 3.0 * 1024 * 1024 * 1024 << "3 GB/s";
    }
    void rateText()
    {
        QFETCH(double, rate);
        QFETCH(QString, shown);
        QCOMPARE(TransferFigures::rateText(rate), shown);
    }

    void durationText_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<bool>("tenths");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << qint64(0) << false << "0 s";
        // Whole seconds are rounded up, so one millisecond already shows as a second and "0 s" is
        // left for nothing at all.
        QTest::newRow("part of a second counts whole") << qint64(1) << false << "1 s";
        QTest::newRow("tenths") << qint64(420) << true << "0.4 s";
        // Asking for tenths has an effect on short times only; 12,000 ms is shown in whole
        // seconds.
        QTest::newRow("tenths end at ten seconds") << qint64(12'000) << true << "12 s";
        QTest::newRow("minutes and seconds") << qint64(65'000) << false << "1 min 5 s";
        QTest::newRow("whole minutes") << qint64(120'000) << false << "2 min";
        // 7,380 s are 123 minutes, which is 2 h 3 min.
        QTest::newRow("hours and minutes") << qint64(7'380'000) << false << "2 h 3 min";
    }
    void durationText()
    {
        QFETCH(qint64, ms);
        QFETCH(bool, tenths);
        QFETCH(QString, shown);
        QCOMPARE(TransferFigures::durationText(ms, tenths), shown);
    }

    // The speed follows the last few seconds, not the average since the start; the time left shows only
    // once the speed has settled.
    void speedOverTheLastSecondsAndTimeLeftOnceSteady()
    {
        // The times are passed in as milliseconds, so the test needs no real clock. The expected
        // values fit a window of three seconds: each speed is the growth since the sample three
        // seconds back, or since begin() while the transfer is younger than that.
        TransferFigures figures;
        const qint64 mb = 1024 * 1024;
        figures.begin(100 * mb, 1000);
        // With no update yet there is no speed, which is different from a speed of zero, and the
        // detail stays empty.
        QVERIFY(!figures.rate());
        QCOMPARE(figures.progressDetail(), QString());
        // A burst at the start (buffers filling), then 1 MB a second.
        figures.update(5 * mb, 1500);
        // 5 MB in the 500 ms since begin().
        QCOMPARE(figures.progressDetail(), QStringLiteral("10 MB/s"));
        figures.update(6 * mb, 2500);
        figures.update(7 * mb, 3500);
        QVERIFY(!figures.isSteady());
        // 7 MB in the 2.5 s since begin(). The burst still counts, so the speed is too high to
        // give a time left.
        QCOMPARE(figures.progressDetail(), QStringLiteral("2.8 MB/s"));
        figures.update(8 * mb, 4500);
        QVERIFY(figures.isSteady());
        // The window now runs from 1500 to 4500 ms, which leaves the burst out: 8 - 5 = 3 MB in 3
        // s, or 1 MB/s. The remaining 92 MB take 92 s.
        QCOMPARE(*figures.secondsLeft(), qint64(92));
        QCOMPARE(figures.progressDetail(), QStringLiteral("1 MB/s · 1 min 32 s"));
        // A sudden change is not steady until the window has seen it settle.
        figures.update(18 * mb, 5500);
        // The speed over the window climbs from (18 - 6) / 3 = 4 MB/s to (28 - 7) / 3 = 7 MB/s, so
        // it has not settled.
        figures.update(28 * mb, 6500);
        QVERIFY(!figures.secondsLeft());
        figures.update(38 * mb, 7500);
        figures.update(48 * mb, 8500);
        // (48 - 18) / 3 = 10 MB/s. The remaining 52 MB take 5.2 s, rounded up to 6.
        QCOMPARE(figures.progressDetail(), QStringLiteral("10 MB/s · 6 s"));
        // 8500 - 1000: the time counts from begin(), not from the first update.
        QCOMPARE(figures.elapsedMs(), qint64(7500));
        // 3,000,000 bytes in a quarter of a second are 12,000,000 B/s, and divided by 1,048,576
        // that is 11.4 MB/s. The 0.25 s is rounded up to 0.3.
        QCOMPARE(TransferFigures::summary(3'000'000, 250),
                 QStringLiteral("3,000,000바이트 · 0.3 s · 11.4 MB/s"));
        // A transfer of no length must not divide by its zero time.
        QCOMPARE(TransferFigures::summary(0, 0), QStringLiteral("0바이트 · 0.0 s · 0 B/s"));
    }

    void percentBarShowsTheFiguresBesideThePercentage()
    {
        PercentBar bar;
        bar.setPosition(42);
        bar.setDetail(QStringLiteral("812 MB/s · 3 s"));
        QCOMPARE(bar.text(), QStringLiteral("42% · 812 MB/s · 3 s"));
        // An empty detail takes its separator away too.
        bar.setDetail(QString());
        QCOMPARE(bar.text(), QStringLiteral("42%"));
    }

    // Every pixel of the figure against what is painted under it, at fills around the shade's middle grey
    // and at both ends; the font is drawn without smoothing so that a figure's pixel is its pen's colour.
    void percentBarFigureReadsAtEveryFill_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("detail");
        for (int position : {0, 30, 45, 50, 52, 54, 56, 60, 75, 100})
            QTest::addRow("%d%%", position) << position << QString();
        // The longer text reaches well to both sides of the fill's edge, so one figure is drawn
        // over both backgrounds.
        QTest::newRow("with figures") << 55 << QStringLiteral("812 MB/s · 3 s");
    }
    void percentBarFigureReadsAtEveryFill()
    {
        QFETCH(int, position);
        QFETCH(QString, detail);
        PercentBar bar;
        QFont font = bar.font();
        font.setStyleStrategy(QFont::NoAntialias);
        font.setPixelSize(13);
        bar.setFont(font);
        // A fixed size keeps the edge of the fill at the same column for a given position on every
        // run.
        bar.resize(150, 40);
        bar.setPosition(position);
        bar.setDetail(detail);
        QImage painted(bar.size(), QImage::Format_RGB32);
        // Paints into the image without the bar being shown on a screen.
        bar.render(&painted);
        // The figure is centred; the inside's first row is only what lies under it.
        int figurePixels = 0;
        // Leaves out the outermost pixel on each side, so that a frame is not taken for part of
        // the figure.
        for (int x = 1; x < painted.width() - 1; ++x) {
            // Taken anew for each column, because the background changes along the bar with the
            // shade and the fill.
            const QColor under = painted.pixelColor(x, 1);
            for (int y = 2; y < painted.height() - 1; ++y) {
                const QColor pixel = painted.pixelColor(x, y);
                if (pixel == under)
                    continue;
                ++figurePixels;
                QVERIFY2(PercentBar::contrast(pixel, under) >= 4.5,
                         qPrintable(QStringLiteral("%1 on %2 at x %3: %4:1")
                                        .arg(pixel.name(), under.name())
                                        .arg(x)
                                        .arg(PercentBar::contrast(pixel, under), 0, 'f', 2)));
            }
        }
        // Without this a bar that drew no text would pass, since the loop would find nothing to
        // check.
        QVERIFY(figurePixels > 0);
    }

    // An upload between the tabs: the client's status log and the server's each get one line with the
    // size, the time and the speed; the transfer's own log lines stay as they are.
    void aFinishedTransferLeavesOneLineOfFigures()
    {
        QTemporaryDir source;
        // The process number in the name keeps the received copy apart from one left by another
        // run, as the file is stored outside this temporary folder.
        const QString path =
            source.filePath(QStringLiteral("figures-%1.bin").arg(QCoreApplication::applicationPid()));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Gives the file its exact size without writing the content. It is closed at the end
            // of the block, before the upload opens it.
            QVERIFY(f.resize(3'000'000));
        }
        TMarletMainForm w;
        w.show();
        const quint16 port = serverPort();
        w.ServerPortEdit->setEditText(QString::number(port));
        w.Server->ServerConnectButtonClick();
        QVERIFY(w.TcpServer->isActive());
        w.ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w.ClientPortEdit->setEditText(QString::number(port));
        w.Client->ClientConnectButtonClick();
        QTRY_VERIFY_WITH_TIMEOUT(w.ClientConnectLED->isActive(), WaitMs);

        w.ClientMsgEdit->setText(path);
        w.Client->ClientFileUpButtonClick();
        // The size is known and matched exactly. Time and speed depend on the machine, so only
        // their form is checked.
        const QRegularExpression figures(
            QStringLiteral("^3,000,000바이트 · [0-9.]+ (s|min) .*· [0-9.]+ [KMG]?B/s$"));
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w.ClientStatusMemo).size(), 2, WaitMs);
        // The first line was there before the transfer; the second is the line of figures.
        const QString clientLine = linesOf(w.ClientStatusMemo).at(1);
        QVERIFY2(clientLine.startsWith(QStringLiteral("보내기 - ")), qPrintable(clientLine));
        // "보내기 - " is six characters long, and the figures start after it.
        QVERIFY2(figures.match(clientLine.mid(6)).hasMatch(), qPrintable(clientLine));
        // The speed and time left are gone from the bar once the transfer is over.
        QCOMPARE(w.ClientlProgress->text(), QStringLiteral("100%"));

        // The server names the peer in front of its line, where the client does not.
        const QString serverPrefix = QStringLiteral("127.0.0.1 받기 - ");
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(w.ServerStatusMemo).last().startsWith(serverPrefix), WaitMs);
        const QString serverLine = linesOf(w.ServerStatusMemo).last();
        QVERIFY2(figures.match(serverLine.mid(serverPrefix.size())).hasMatch(), qPrintable(serverLine));
        // The received copy is in the download folder, which the temporary folder's removal does
        // not touch. DownPath() is joined to the name directly, so it must end in a separator.
        QFile::remove(w.DownPath() + QFileInfo(path).fileName());
    }

    // The user's disconnect in the middle of an upload: no error box, and the line counts only what left
    // this machine (what the silent server holds), marked as cut short.
    void anUploadTheUserCutsShortCountsWhatLeftTheMachine()
    {
        QTemporaryDir source;
        const QString path = source.filePath(QStringLiteral("cut.bin"));
        // 67,108,864 bytes, meant to be far more than the socket buffers on both sides can take,
        // so that the upload can't finish against a server that doesn't read.
        const qint64 size = 64 << 20;
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size));
        }
        // A plain socket listener in place of the program's server, so the test decides whether
        // anything is read.
        RawListener listener;
        TMarletMainForm w;
        w.show();
        w.ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w.ClientPortEdit->setEditText(QString::number(listener.port()));
        w.Client->ClientConnectButtonClick();
        RawPeer server = listener.accept();
        QVERIFY(server.isValid());
        // A server that reads nothing: the upload stops with its buffers full.
        server.setReceiveBuffer(65536);
        QTRY_VERIFY_WITH_TIMEOUT(w.ClientConnectLED->isActive(), WaitMs);
        w.ClientMsgEdit->setText(path);
        w.Client->ClientFileUpButtonClick();
        // FIONREAD gives the number of bytes waiting in the socket without taking them out, so
        // looking does not make room for more. -1 stands for a failed call.
        const auto held = [&] {
            int bytes = 0;
            return ::ioctl(server.fd(), FIONREAD, &bytes) == 0 ? qint64(bytes) : qint64(-1);
        };
        // Until what the server holds no longer grows.
        qint64 last = -1;
        // exchange() stores the new reading in last and returns the previous one, so the check
        // passes when two tries in a row agree: after 0, 40,000 and 90,000, a second 90,000 ends
        // the wait. The last > 0 keeps two early readings of zero from counting as a standstill.
        // The upload moves on between tries, while the wait runs the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(std::exchange(last, held()) == held() && last > 0, WaitMs);
        // Clicked while connected, the button disconnects.
        w.Client->ClientConnectButtonClick();
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(w.ClientStatusMemo).size(), 3, WaitMs);
        const QString line = linesOf(w.ClientStatusMemo).last();
        // Captures the byte count, and requires the mark for a transfer that was cut short.
        const QRegularExpression cut(QStringLiteral("^보내기 - ([0-9,]+)바이트 · .* \\(중단\\)$"));
        const QRegularExpressionMatch match = cut.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // The count is shown with separators, so "1,234,567" must lose its commas before it can be
        // read as a number.
        const qint64 counted = match.captured(1).remove(QLatin1Char(',')).toLongLong();
        // The bytes that reach the server begin with the command, the file name between line ends
        // (11 bytes for cut.bin), the size in digits (8 for 67108864) and a last line end of 2.
        const qint64 header = wire::CmdSendFile.size() + QByteArray("\r\ncut.bin\r\n").size() +
                              QByteArray::number(size).size() + 2;
        // What the server holds, less the header, is the most the line may claim. Bytes read from
        // the file but still inside the client would push the count above it.
        QVERIFY2(counted > 0 && counted <= held() - header, qPrintable(line));
        QVERIFY(reports.isEmpty());
    }

    // Text pasted into a box whose text goes on the wire as one line stays one line.
    void lineBreaksPastedIntoALineBoxBecomeSpaces_data()
    {
        QTest::addColumn<QString>("box");
        // These are object names used to find the boxes, so they have to follow any renaming in
        // the window.
        for (const char *box : {"ServerIdEdit", "ServerMsgEdit", "ClientIdEdit", "ClientMsgEdit"})
            QTest::newRow(box) << QString::fromLatin1(box);
    }
    void lineBreaksPastedIntoALineBoxBecomeSpaces()
    {
        QFETCH(QString, box);
        TMarletMainForm w;
        auto *edit = w.findChild<QLineEdit *>(box);
        QVERIFY(edit);
        // The name boxes start with a default text, which would otherwise mix with the pasted one.
        edit->clear();
        QGuiApplication::clipboard()->setText(QStringLiteral("bot\n:파일 보내기\r\nx\ry") + QChar(u'\0') +
                                              u'z');
        edit->paste();
        // Each break becomes one space, whether it is \n, \r or the pair \r\n, and the null
        // character disappears without leaving a space.
        QCOMPARE(edit->text(), QStringLiteral("bot :파일 보내기 x yz"));
        // Where the text comes from makes no difference.
        edit->setText(QStringLiteral("a\nb"));
        QCOMPARE(edit->text(), QStringLiteral("a b"));
        edit->setCursorPosition(1);
        edit->insert(QStringLiteral("\r\n"));
        // With the cursor after "a", the pair \r\n goes in as one space next to the one already
        // there. The cursor stands behind the inserted space and has not jumped to the end.
        QCOMPARE(edit->text(), QStringLiteral("a  b"));
        QCOMPARE(edit->cursorPosition(), 2);
    }

    // Qt's own dialogs follow the user's language.
    void qtDialogsSpeakTheUsersLanguage()
    {
        // A default-constructed QLocale is a copy of the current default, kept so it can be put
        // back.
        const QLocale previous;
        QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));
        QTranslator *translator = MarletApplication::installQtTranslations(*qApp);
        // Restored before the first check, because a failed check returns and would leave the
        // other tests running in Korean.
        QLocale::setDefault(previous);
        QVERIFY2(translator, "no Qt translation for Korean (qt6-translations-l10n)");
        QFileDialog dialog;
        // A native dialog would have no Qt labels to look into.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // These are the names Qt gives the labels inside its dialog. If one is not found its text
        // counts as empty and fails the check below.
        const auto *lookIn = dialog.findChild<QLabel *>(QStringLiteral("lookInLabel"));
        const auto *fileName = dialog.findChild<QLabel *>(QStringLiteral("fileNameLabel"));
        const QStringList texts{lookIn ? lookIn->text() : QString(), fileName ? fileName->text() : QString(),
                                QCoreApplication::translate("QPlatformTheme", "Cancel")};
        // The texts have been copied by now, so the translator can go before the checks, and a
        // failure doesn't leave it installed for later tests.
        QCoreApplication::removeTranslator(translator);
        delete translator;
        // One Hangul syllable is enough. The exact wording belongs to Qt and may differ between
        // its versions.
        for (const QString &text : texts)
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("[가-힣]"))), qPrintable(text));
    }

    // --- Remembered settings ---------------------------------------------------------------------------

    void withoutSettingsTheWindowStartsAsAlways()
    {
        TMarletMainForm w;
        QCOMPARE(w.ServerPortEdit->currentText(), QStringLiteral("2717"));
        QCOMPARE(w.ClientPortEdit->currentText(), QStringLiteral("2717"));
        QCOMPARE(w.ServerIdEdit->text(), QStringLiteral("서버"));
        QCOMPARE(w.ClientIdEdit->text(), QStringLiteral("사용자"));
        QVERIFY(w.AllCheckBox->isChecked());
        // Opening a window writes no settings file.
        QVERIFY(!Settings().exists());
    }

    // A second window over the same settings starts with what the first one saved as it closed.
    void aSecondWindowStartsWithWhatTheFirstSaved()
    {
        const quint16 port = serverPort();
        QPoint at;
        {
            // The block destroys the first window, and its server with it, so the second can
            // listen on the same port.
            TMarletMainForm first;
            first.show();
            first.ServerIpEdit->setEditText(QStringLiteral("127.0.0.9"));
            first.ServerPortEdit->setEditText(QString::number(port));
            first.ServerIdEdit->setText(QStringLiteral("운영자"));
            first.ClientIdEdit->setText(QStringLiteral("손님"));
            first.AllCheckBox->setChecked(false);
            first.Server->ServerConnectButtonClick();
            QVERIFY(first.TcpServer->isActive());
            // Another loopback address than the one in the server's box, so that the two
            // remembered addresses can't be mistaken for each other.
            first.ClientIpEdit->setEditText(QStringLiteral("127.0.0.2"));
            first.ClientPortEdit->setEditText(QString::number(port));
            first.Client->ClientConnectButtonClick();
            // An address is remembered once its connection is made, so the window must not be
            // closed before that.
            QTRY_VERIFY_WITH_TIMEOUT(first.ClientConnectLED->isActive(), WaitMs);
            first.move(first.pos() + QPoint(7, 5));
            // Set on one log alone, and the folder below on another. The second window must show
            // both on all four logs, as the logs share these settings.
            first.ClientStatusMemo->setShowTimes(true);
            first.ServerMsgMemo->setLastSaveFolder(QStringLiteral("/tmp/저장"));
            // Read back after the move, so the comparison uses the position the window really has.
            at = first.pos();
            first.close();
        }
        QVERIFY(Settings().exists());

        TMarletMainForm second;
        QCOMPARE(second.ServerPortEdit->currentText(), QString::number(port));
        QCOMPARE(second.ClientPortEdit->currentText(), QString::number(port));
        QCOMPARE(second.ServerIdEdit->text(), QStringLiteral("운영자"));
        QCOMPARE(second.ClientIdEdit->text(), QStringLiteral("손님"));
        QVERIFY(!second.AllCheckBox->isChecked());
        QCOMPARE(second.pos(), at);
        for (LogView *log :
             {second.ServerMsgMemo, second.ServerStatusMemo, second.ClientMsgMemo, second.ClientStatusMemo}) {
            QVERIFY(log->showTimes());
            QCOMPARE(log->lastSaveFolder(), QStringLiteral("/tmp/저장"));
        }
        // The address typed last stays in the box when the discovered ones arrive after it, and each
        // remembered address is offered once, after the discovered ones.
        QCOMPARE(second.ClientIpEdit->currentText(), QStringLiteral("127.0.0.2"));
        const QList<std::pair<QComboBox *, QString>> boxes{
            {second.ServerIpEdit, QStringLiteral("127.0.0.9")},
            {second.ClientIpEdit, QStringLiteral("127.0.0.2")}};
        for (const auto &[box, remembered] : boxes) {
            // The discovered addresses arrive some time after the window is built, and the entry
            // at index 1 shows that they are in.
            QTRY_COMPARE_WITH_TIMEOUT(box->itemText(1), QStringLiteral("0.0.0.0"), WaitMs);
            QStringList items;
            for (int i = 0; i < box->count(); ++i)
                items << box->itemText(i);
            QCOMPARE(items.count(remembered), 1);
            // Two entries come first, then the machine's IPv6 addresses, then the remembered one:
            // index 2 on a machine with no IPv6 address, 5 on one with three.
            QCOMPARE(items.indexOf(remembered), 2 + AddressDiscovery::ipv6Addresses().size());
        }
        QCOMPARE(second.ClientIpEdit->currentText(), QStringLiteral("127.0.0.2"));
        // The server's box offers its remembered address but does not select it, unlike the
        // client's.
        QCOMPARE(second.ServerIpEdit->currentIndex(), 0);

        // F1 alone starts the server on the remembered port.
        second.show();
        second.Server->ServerConnectButtonClick();
        QVERIFY(second.TcpServer->isActive());
        QCOMPARE(second.TcpServer->port(), port);
    }

    // A hand-edited or damaged file: what can't be used leaves the default, and no junk is offered.
    void settingsAreCheckedWhenRead_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        // Ports go up to 65535. A stored value that is no usable port gives way to the default,
        // 2717.
        QTest::newRow("too large") << "99999"
                                   << "2717";
        QTest::newRow("negative") << "-7"
                                  << "2717";
        QTest::newRow("zero") << "0"
                              << "2717";
        QTest::newRow("not a number") << "27a"
                                      << "2717";
        QTest::newRow("empty") << ""
                               << "2717";
        QTest::newRow("in range") << "2800"
                                  << "2800";
        // Spaces around a number do not make it unusable.
        QTest::newRow("spaces") << " 2801 "
                                << "2801";
    }
    void settingsAreCheckedWhenRead()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        {
            // In a block of its own, so this object is gone before the window reads the same
            // settings.
            Settings settings;
            settings.setText(QStringLiteral("server/port"), stored);
            settings.setText(QStringLiteral("client/port"), stored);
            settings.setText(QStringLiteral("client/address"), QStringLiteral("no such : host"));
            // Host names, also in Korean, and both kinds of IP address are to be kept. The shell
            // characters and the empty part in "a..b" make the other two unusable, and they are
            // dropped without losing their neighbours.
            settings.setList(QStringLiteral("client/addresses"),
                             {QStringLiteral("build-box.lan"), QStringLiteral("$(reboot)"),
                              QStringLiteral("::1"), QStringLiteral("a..b"), QStringLiteral("10.0.0.7"),
                              QStringLiteral("서버.한국")});
        }
        TMarletMainForm w;
        QCOMPARE(w.ServerPortEdit->currentText(), shown);
        QCOMPARE(w.ClientPortEdit->currentText(), shown);
        QVERIFY(w.ClientIpEdit->currentText() != QStringLiteral("no such : host"));
        QStringList items;
        for (int i = 0; i < w.ClientIpEdit->count(); ++i)
            items << w.ClientIpEdit->itemText(i);
        // Looks for the entries anywhere in the list, since the machine's own addresses may stand
        // among them.
        for (const char *offered : {"build-box.lan", "::1", "10.0.0.7", "서버.한국"})
            QVERIFY2(items.contains(QString::fromUtf8(offered)), offered);
        QVERIFY(!items.contains(QStringLiteral("$(reboot)")));
        QVERIFY(!items.contains(QStringLiteral("a..b")));
    }

    // The address remembered is the one the connection was made with, not what the box says by then.
    void theHistoryKeepsTheAddressThatConnected()
    {
        // Accepts nothing and speaks no protocol. The system completes the connection, which is
        // enough for the client to count as connected.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        TMarletMainForm w;
        w.show();
        w.ClientIpEdit->setEditText(QStringLiteral("127.0.0.1"));
        w.ClientPortEdit->setEditText(QString::number(listener.serverPort()));
        w.Client->ClientConnectButtonClick();
        // Changed before the event loop runs again, so the box already holds the new text when the
        // client learns that it is connected.
        w.ClientIpEdit->setEditText(QStringLiteral("typed meanwhile"));
        QTRY_VERIFY_WITH_TIMEOUT(w.ClientConnectLED->isActive(), WaitMs);
        QCOMPARE(Settings().history(QStringLiteral("client/addresses")), QStringList{"127.0.0.1"});
        QCOMPARE(Settings().text(QStringLiteral("client/address")), QStringLiteral("127.0.0.1"));
    }

    void theHistoryKeepsTheLatestTenOnce()
    {
        QStringList history;
        for (int i = 1; i <= 12; ++i)
            history = Settings::withFirst(history, QStringLiteral("10.0.0.%1").arg(i));
        QCOMPARE(history.size(), Settings::HistorySize);
        QCOMPARE(history.first(), QStringLiteral("10.0.0.12"));
        QCOMPARE(history.last(), QStringLiteral("10.0.0.3"));
        // Spaces are trimmed before comparing, so this is the known address. It moves to the front
        // and is not added a second time.
        history = Settings::withFirst(history, QStringLiteral(" 10.0.0.5 "));
        QCOMPARE(history.first(), QStringLiteral("10.0.0.5"));
        QCOMPARE(history.count(QStringLiteral("10.0.0.5")), 1);
        // An empty or unusable address gives the list back unchanged.
        QCOMPARE(Settings::withFirst(history, QString()), history);
        QCOMPARE(Settings::withFirst(history, QStringLiteral("not an address")), history);
    }

    // --- Drag and drop ---------------------------------------------------------------------------------

    void droppingOneFilePutsItsPath_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("Server tab") << true;
        QTest::newRow("Client tab") << false;
    }
    void droppingOneFilePutsItsPath()
    {
        QFETCH(bool, server);
        QTemporaryDir dir;
        // The space and the Korean letters are encoded in the URL, so the path must be decoded to
        // match.
        const QString file = dir.filePath(QStringLiteral("놓을 파일.bin"));
        const QString other = dir.filePath(QStringLiteral("other.bin"));
        for (const QString &path : {file, other}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        TMarletMainForm w;
        w.show();
        // Brings the tab under test to the front, so the drop lands on a box that is visible.
        w.PageControl->setCurrentIndex(server ? 0 : 1);
        QLineEdit *box = server ? w.ServerMsgEdit : w.ClientMsgEdit;
        LogView *status = server ? w.ServerStatusMemo : w.ClientStatusMemo;

        drop(box, {QUrl::fromLocalFile(file)});
        QCOMPARE(box->text(), file);
        QVERIFY(linesOf(status).isEmpty());

        // A folder, or two files: items of the tab's queue, waiting for a connection; the box keeps what
        // it had.
        drop(box, {QUrl::fromLocalFile(dir.path())});
        drop(box, {QUrl::fromLocalFile(file), QUrl::fromLocalFile(other)});
        QCOMPARE(box->text(), file);
        QVERIFY(linesOf(status).isEmpty());
        const TransferQueue &queue = *(server ? w.Server->Queue : w.Client->Queue);
        QStringList names;
        // The items are read in queue order, so the comparison below checks the order of the drops
        // as well as the names.
        for (const TransferQueue::Item &item : queue.items()) {
            names << queue.data(queue.index(queue.rowOf(item.id), TransferQueue::NameColumn)).toString();
            QCOMPARE(TransferQueue::stateText(item), QStringLiteral("대기"));
        }
        // A dropped folder is one item, marked by a slash after its name, although both files lie
        // inside it.
        QCOMPARE(names, (QStringList{QDir(dir.path()).dirName() + QLatin1Char('/'),
                                     QStringLiteral("놓을 파일.bin"), QStringLiteral("other.bin")}));
        // The other tab's box is left alone.
        QVERIFY((server ? w.ClientMsgEdit : w.ServerMsgEdit)->text().isEmpty());
    }

    // --- Accessibility ---------------------------------------------------------------------------------

    // Screen readers know each control by what a person sees, never by the name in the code.
    void everyControlHasTheNameAPersonSees()
    {
        TMarletMainForm w;
        // Asks Qt for what a screen reader would be given: the name by default, or the
        // description.
        const auto accessible = [](QWidget *control, QAccessible::Text kind = QAccessible::Name) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(control);
            return face ? face->text(kind) : QStringLiteral("(none)");
        };
        const QList<QWidget *> pages{w.Server, w.Client};
        // Goes through the direct children alone. Controls nested deeper, such as those of the
        // queue, are covered by the list further down.
        for (QWidget *page : pages)
            for (QWidget *control : page->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
                // Children without an object name are passed over, as there is no code name that
                // could show through.
                if (control->objectName().isEmpty())
                    continue;
                const QString name = accessible(control);
                QVERIFY2(!name.isEmpty() && name != control->objectName(), qPrintable(control->objectName()));
            }
        const std::vector<std::pair<QWidget *, const char *>> names{
            {w.ServerIpEdit, "IP"},
            {w.ServerPortEdit, "Port"},
            {w.ClientIpEdit, "IP"},
            {w.ClientPortEdit, "Port"},
            {w.ServerConnectButton, "연결 F1"},
            {w.ClientFileDownButton, "받기"},
            {w.ServerFileButton, "파일 선택"},
            {w.ServerConnectLED, "끊김"},
            {w.ClientlProgress, "전송 진행"},
            {w.Server->ServerFolderButton, "폴더 선택"},
            {w.Client->ClientFolderButton, "폴더 선택"},
            {w.Server->SenderPolicyBox, "보내는 사람"},
            {w.Client->QueueView->Table, "전송 목록"},
            {w.Server->QueueView->CancelAllButton, "모두 취소"},
            {w.Server->QueueView->Bar, "전송 진행"}};
        for (const auto &[control, name] : names)
            QCOMPARE(accessible(control), QString::fromUtf8(name));
        // A picture for a caption is told in words; the bar and the lamps tell their state.
        QVERIFY(!accessible(w.ClientFileButton, QAccessible::Description).isEmpty());
        QCOMPARE(accessible(w.ClientlProgress, QAccessible::Description), QStringLiteral("0%"));
        // The description is asked for again after the change, to show that it follows the bar and
        // is not fixed when the window is built.
        w.ClientlProgress->setPosition(42);
        QCOMPARE(accessible(w.ClientlProgress, QAccessible::Description), QStringLiteral("42%"));
        // Set by hand, with no connection behind it. The lamp's name changes from "끊김" to "연결됨"
        // along with its state.
        w.ClientConnectLED->setActive(true);
        QCOMPARE(accessible(w.ClientConnectLED), QStringLiteral("연결됨"));
    }
};

int main(int argc, char *argv[])
{
    // Has to come first: the tests delete and write the settings file, and the window saves to it,
    // so the folders must be switched before anything looks them up.
    useScratchUserFolders();
    MarletApplication app(argc, argv);
    WindowFeaturesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "WindowFeaturesTest.moc"
