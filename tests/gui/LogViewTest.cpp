// The log view and its line store: lines from many threads stay whole and in order, the view keeps up
// and follows the end only while the user is there, a long log lives in a private spill file, and the
// log tools (selection, copy, find, save, times) work over the whole log.

#include "app/LogView.h"
#include "app/LineStore.h"
#include "app/LogFindBar.h"
#include "session/StopSignals.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"

#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

using tolvane::LineStore;
using tolvane::LogView;

namespace {

// A shown view of a fixed size, so lines per page are known.
std::unique_ptr<LogView> shownView()
{
    // The view is returned active and under a window manager's focus, since tests send it keys,
    // click in it and check focus straight away.
    auto view = std::make_unique<LogView>();
    view->resize(400, 200);
    view->show();
    view->activateWindow();
    // QVERIFY can't stand here, as it leaves a function with a bare return and this one returns a
    // value. qFatal ends the whole run instead, because no later check on an inactive view would
    // mean much.
    if (!QTest::qWaitForWindowActive(view.get()))
        qFatal("the view never showed");
    return view;
}

// Waits until the view has taken in every line of its store.
bool caughtUp(LogView &view)
{
    // The wait runs the event loop, which lets the view take lines from its store, for up to 10
    // seconds. The scroll bar is then checked once. It counts in lines, so 1000 lines with 12 in
    // view must give a maximum of 988, and a log shorter than a page gives 0 and not a negative
    // number.
    return QTest::qWaitFor([&] { return view.shownLineCount() == view.store().count(); }, 10000) &&
           view.verticalScrollBar()->maximum() ==
               std::max<qint64>(0, view.shownLineCount() - view.visibleLines());
}

// Gives the permission bits of a path, or -1 when it can't be read, a value that no expected mode
// equals. The mask 07777 keeps the set-id and sticky bits too, so a comparison with 0600 fails if
// one of those is set.
int mode(const QString &path)
{
    // The empty braces set every field to zero before stat fills the structure.
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

QPoint pointOf(LogView &view, qint64 line, int x)
{
    const int height = view.fontMetrics().lineSpacing();
    return QPoint(x, int(line - view.firstVisibleLine()) * height + height / 2);
}

} // namespace

// QTest::qExec runs the private slots as tests, and a slot whose name ends in _data supplies the
// rows that the slot of the same name fetches. Three tests start this same program again with a
// switch that main handles, because they need a process that exits, is signalled or has a limit on
// its file sizes.
class LogViewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Four threads append through their own adders while this thread paints. Order between threads
    // is left open; within one thread the numbers must run without a gap, a repeat or a swap.
    void linesFromManyThreadsStayInOrderAndTheViewReachesTheEnd()
    {
        auto view = shownView();
        constexpr int Threads = 4;
        constexpr int PerThread = 30000;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            // The adder is made here, on the view's thread, and moved into the closure, so a
            // worker never calls the view itself.
            threads.emplace_back([&, t, add = view->adder()] {
                // Starting a thread takes time, so each one spins until go is set. Otherwise the
                // first could be well ahead before the last one runs, and the appends would
                // overlap less.
                while (!go.load())
                    std::this_thread::yield();
                // A line reads like "2 17 cccc…", with forty letters picked by the thread number.
                // Text mixed from two threads would then show as a wrong letter, a wrong length or
                // a wrong number of parts.
                for (int i = 0; i < PerThread; ++i)
                    add(QStringLiteral("%1 %2 %3").arg(t).arg(i).arg(QString(40, QChar(u'a' + t))));
            });
        }
        go = true;
        // The view repaints while they append.
        while (view->store().count() < qint64(Threads) * PerThread) {
            // repaint paints at once and doesn't wait in the event queue, so painting really does
            // overlap with the appends. processEvents then lets the view take in what has arrived.
            view->viewport()->repaint();
            QCoreApplication::processEvents();
        }
        // The store has all 120000 lines by now, but a std::thread that is destroyed while still
        // joinable ends the program.
        for (std::thread &thread : threads)
            thread.join();

        QVERIFY(caughtUp(*view));
        QVERIFY(view->isAtEnd());
        QCOMPARE(view->lineCount(), Threads * PerThread);
        // next[t] is the number expected in the next line of thread t. It goes up by one per line
        // seen, so after "2 17 …" the next line that begins with 2 must carry 18.
        std::vector<int> next(Threads, 0);
        const std::vector<LineStore::Line> lines = view->store().lines(0, view->lineCount());
        for (const LineStore::Line &line : lines) {
            const QStringList parts = line.text.split(u' ');
            // This check comes before the parts are used as indexes, since a damaged line might
            // have fewer than three.
            QCOMPARE(parts.size(), 3);
            const int t = parts[0].toInt();
            QCOMPARE(parts[1].toInt(), next[size_t(t)]);
            QCOMPARE(parts[2], QString(40, QChar(u'a' + t)));
            ++next[size_t(t)];
        }
        // At the end of the log, the first visible line plus a page comes to exactly the line
        // count, with no blank rows below and nothing cut off.
        QCOMPARE(view->firstVisibleLine() + view->visibleLines(), qint64(Threads) * PerThread);
    }

    // A burst of appends must not flood the reader with wake-ups. The first append calls the
    // callback, later ones stay quiet, and wakeTaken arms it again.
    void theStoreWakesItsReaderOnceUntilTaken()
    {
        LineStore store;
        std::atomic<int> wakes{0};
        store.setWakeUp([&] { ++wakes; });
        for (int i = 0; i < 1000; ++i)
            store.append(QStringLiteral("x"));
        QCOMPARE(wakes.load(), 1);
        // Taking the wake doesn't itself call the callback, so the count stays at 1 until the next
        // append.
        store.wakeTaken();
        QCOMPARE(wakes.load(), 1);
        store.append(QStringLiteral("y"));
        store.append(QStringLiteral("z"));
        // Of the two appends after wakeTaken, "y" wakes the reader and "z" doesn't, which brings
        // the count from 1 to 2.
        QCOMPARE(wakes.load(), 2);
        // The callback refers to the local counter, which is destroyed before the store because it
        // was declared after it. An empty callback must be accepted, and lines still count without
        // one: 1000 + 2 + 1 = 1003.
        store.setWakeUp({});
        store.append(QStringLiteral("nobody hears"));
        QCOMPARE(store.count(), qint64(1003));
    }

    // A control character becomes the picture character at U+2400 plus its code, so CR, 0x0D,
    // shows as U+240D. DEL, 0x7F, lies outside that run and has U+2421. A tab stays as it is.
    void aLineWithControlCharactersStaysOneLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("CR") << QStringLiteral("a\rb") << QStringLiteral("a\u240Db");
        // One append makes one line, even with line feeds inside it or at its end; none of them
        // splits the text or gets trimmed.
        QTest::newRow("LF in one append")
            << QStringLiteral("a\nb\r\n") << QStringLiteral("a\u240Ab\u240D\u240A");
        QTest::newRow("escape and DEL")
            << QStringLiteral("\x1b[31mred\x7f") << QStringLiteral("\u241B[31mred\u2421");
        QTest::newRow("tab kept") << QStringLiteral("a\tb") << QStringLiteral("a\tb");
        QTest::newRow("Korean") << QStringLiteral("127.0.0.1사용자 ＞ 안녕")
                                << QStringLiteral("127.0.0.1사용자 ＞ 안녕");
        // An empty append still has to take up a line of its own.
        QTest::newRow("empty") << QString() << QString();
    }
    void aLineWithControlCharactersStaysOneLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        LogView view;
        view.appendLine(text);
        // The second line shows where the first one ended: if the first had been split, the count
        // would exceed 2 and "next" would not follow directly in the plain text.
        view.appendLine(QStringLiteral("next"));
        // No event loop runs between the appends and this check, so lines appended on the view's
        // own thread must be counted at once.
        QCOMPARE(view.lineCount(), 2);
        QCOMPARE(view.line(0), shown);
        QCOMPARE(view.toPlainText(), shown + QStringLiteral("\nnext"));
    }

    // Compares two ways to the same text: bytes handed to appendWire, and the same bytes decoded
    // whole and passed through visibleLine. The kinds of line cover plain, broken, control, empty
    // and very long input.
    void wireLinesShowAsTheirDecodedText()
    {
        // Lines straight from the wire land as the same text as decoded lines, across many pages.
        QTemporaryDir folder;
        LineStore store(folder.path());
        const QByteArray prefix = "127.0.0.1:5000 ";
        const std::vector<QByteArray> kinds = {
            tolvane::wire::encode(QStringLiteral("사용자 ＞ 안녕하세요 hello")),
            QByteArray("cut \xB0"),            // a lead byte at the end
            QByteArray("bad \xFF\x80 pair"),  // bytes that start no character
            QByteArray("x\r:fake line\x1b"),  // control characters show as pictures
            QByteArray("0123456789abcdefghij\x7f later"),
            QByteArray("a tab\tstays a tab, unlike a form feed far on \x0c"),
            QByteArray(),
            QByteArray(16000, '\xB0'),          // the longest kind of line, three bytes of UTF-8 a byte
        };
        // The views passed on below point into these byte arrays, so the vector is filled
        // completely first and isn't changed afterwards.
        std::vector<QByteArray> lines;
        for (int i = 0; i < 3000; ++i)
            lines.push_back(kinds[size_t(i) % kinds.size()] + QByteArray::number(i));
        // Lines go in by batches of up to 700, which start at 0, 700, 1400, 2100 and 2800. The
        // last start plus 700 would pass the end, so std::min cuts that batch to 200 lines.
        for (size_t first = 0; first < lines.size(); first += 700)
            store.appendWire(prefix, std::vector<QByteArrayView>(lines.begin() + qsizetype(first),
                                                                 lines.begin() + qsizetype(std::min(first + 700, lines.size()))));
        // The prefix goes through the same replacement of control characters as the line after it.
        store.appendWire(QByteArray("\x01"), {QByteArrayView("after a control prefix")});

        QCOMPARE(store.count(), qint64(lines.size()) + 1);
        // With no spill file, the texts below would all come from memory and the way through the
        // disk would go untested.
        QVERIFY(!store.spillPath().isEmpty());
        // The expected text is decoded from prefix and line together, so the store may treat the
        // prefix apart only if the result is the same.
        for (size_t i = 0; i < lines.size(); ++i)
            QCOMPARE(store.text(qint64(i)), tolvane::visibleLine(tolvane::wire::decode(prefix + lines[i])));
        QCOMPARE(store.text(qint64(lines.size())), QStringLiteral("\u2401after a control prefix"));
    }

    // Makes selections by clicks, a backward drag and keys, and compares the exact characters. The
    // steps build on each other: the keyboard part starts from the selection the drag left.
    void selectionAndCopyGiveExactlyTheseLines()
    {
        auto view = shownView();
        for (int i = 0; i < 6; ++i)
            view->appendLine(QStringLiteral("line%1 text").arg(i));
        // The mouse positions are worked out from the first visible line, so the view must have
        // settled before the first click.
        QVERIFY(caughtUp(*view));
        view->setFocus();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QClipboard *clipboard = QGuiApplication::clipboard();

        // Click before line 1, Shift+click past the end of line 3.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointOf(*view, 1, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, pointOf(*view, 3, 300));
        QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), QStringLiteral("line1 text\nline2 text\nline3 text"));

        // A drag from inside line 4 back up into line 2 selects the same characters as the other way round.
        const int width = view->fontMetrics().horizontalAdvance(QStringLiteral("line4"));
        // Two pixels past the width of "line4" lies in the left part of the space that follows, so
        // the nearest gap between characters is the one after the 4. That makes column 5 the fixed
        // end of the drag.
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, pointOf(*view, 4, width + 2));
        // A move event names no button as its cause but lists the left one as held, and this is
        // what tells a drag from plain movement. It is sent straight to the viewport, so the
        // selection has changed when sendEvent returns.
        QMouseEvent move(QEvent::MouseMove, pointOf(*view, 2, 2),
                         view->viewport()->mapToGlobal(pointOf(*view, 2, 2)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, pointOf(*view, 2, 2));
        QCOMPARE(view->selectedText(), QStringLiteral("line2 text\nline3 text\nline4"));

        // Shift and the keys move the free end.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(view.get(), Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(view.get(), Qt::Key_End, Qt::ShiftModifier);
        QCOMPARE(view->selectedText(), QStringLiteral(" text\nline5 text"));

        QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), view->toPlainText());
        // Six lines give five line breaks, so a copy of everything has none after the last line.
        QCOMPARE(clipboard->text().count(u'\n'), 5);
    }

    // Goes through three states in order: following at the end, staying put after the user scrolls
    // up, and following again once the user returns to the end.
    void theViewFollowsTheEndOnlyWhileTheUserIsThere()
    {
        auto view = shownView();
        for (int i = 0; i < 1000; ++i)
            view->appendLine(QString::number(i));
        QVERIFY(caughtUp(*view));
        QVERIFY(view->isAtEnd());
        QCOMPARE(view->firstVisibleLine(), 1000 - view->visibleLines());

        // Scrolled up: new lines don't move the view.
        view->setFocus();
        QTest::keyClick(view.get(), Qt::Key_PageUp);
        // The top line is remembered before more lines come in, and the check before the append
        // makes sure the view has really left the end.
        const qint64 top = view->firstVisibleLine();
        QVERIFY(top < 1000 - view->visibleLines());
        QVERIFY(!view->isAtEnd());
        // Joining at once means all 500 lines are in the store before the wait begins, so caughtUp
        // can't succeed on a part of them.
        std::thread([add = view->adder()] {
            for (int i = 0; i < 500; ++i)
                add(QStringLiteral("later"));
        }).join();
        QVERIFY(caughtUp(*view));
        QCOMPARE(view->firstVisibleLine(), top);

        // Back at the end, it follows again.
        QTest::keyClick(view.get(), Qt::Key_End, Qt::ControlModifier);
        QVERIFY(view->isAtEnd());
        view->appendLine(QStringLiteral("last"));
        QVERIFY(caughtUp(*view));
        // The log now has 1000 + 500 + 1 = 1501 lines.
        QCOMPARE(view->firstVisibleLine(), 1501 - view->visibleLines());

        // The wheel scrolls by the application's wheel lines.
        QWheelEvent wheel(QPointF(10, 10), view->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
        // An angle of 120 is one notch of a usual wheel, and a positive one scrolls towards older
        // lines. With the setting at 3 lines a notch, the view starts 3 lines higher than at the
        // end and no longer follows.
        QCOMPARE(view->firstVisibleLine(), 1501 - view->visibleLines() - QApplication::wheelScrollLines());
        QVERIFY(!view->isAtEnd());
    }

    // Checks memory, file size, permissions and reading back at random while the store lives, then
    // that both the file and its folder are gone.
    void aMillionLinesSpillToAPrivateFileThatGoesWithTheStore()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QString spill;
        {
            // The inner block ends the store's life before the last two checks; the path is kept
            // outside because the store can't be asked any more by then.
            LineStore store(folder.path());
            const QString filler(80, u'x');
            // Each line is 7 digits, a space and 80 letters, 88 bytes in all. A million of them
            // make 88 MB of bare text, so the lower bound of 90 MB below holds only if the file
            // keeps more than the text.
            for (int i = 0; i < 1000000; ++i)
                store.append(QStringLiteral("%1 %2").arg(i, 7, 10, QChar(u'0')).arg(filler));
            QCOMPARE(store.count(), qint64(1000000));
            // About 100 MB of lines; memory holds a few pages and the index.
            QVERIFY2(store.memoryBytes() < 8 * 1024 * 1024, qPrintable(QString::number(store.memoryBytes())));
            spill = store.spillPath();
            QVERIFY(QFileInfo(spill).absolutePath().startsWith(folder.path()));
            QVERIFY(QFileInfo(spill).size() > 90 * 1000 * 1000);
            // The log may hold private talk, so the file is open to its owner alone, and the
            // folder around it as well.
            QCOMPARE(mode(spill), 0600);
            QCOMPARE(mode(QFileInfo(spill).absolutePath()), 0700);

            // Taken after the appends, so it is the latest time a line can carry. The lower bound
            // lies 600000 ms, ten minutes, earlier to leave room for a slow machine.
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            // The order jumps forwards and back, takes in the first and the last line, and returns
            // to the neighbour of the first one read, so reading can't depend on going through the
            // log in sequence.
            for (const int i : {12345, 0, 999999, 500000, 12346}) {
                const LineStore::Line line = store.line(i);
                QCOMPARE(line.text, QStringLiteral("%1 %2").arg(i, 7, 10, QChar(u'0')).arg(filler));
                QVERIFY(line.time > before - 600000 && line.time <= before);
            }
            const std::vector<LineStore::Line> run = store.lines(65530, 20);
            QCOMPARE(run.size(), size_t(20));
            for (int k = 0; k < 20; ++k)
                QVERIFY(
                    run[size_t(k)].text.startsWith(QStringLiteral("%1 ").arg(65530 + k, 7, 10, QChar(u'0'))));
            // Asked again after the reads, because pages fetched from the file must not pile up in
            // memory.
            QVERIFY(store.memoryBytes() < 8 * 1024 * 1024);
        }
        QVERIFY(!QFileInfo::exists(spill));
        QVERIFY(!QFileInfo::exists(QFileInfo(spill).absolutePath()));
    }

    // Runs the program with a switch that leaves a store undestroyed, so its destructor can't be
    // what removes the file.
    void aSpillFileGoesAtExitEvenWithItsStoreStillHeld()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--leave-a-store"), folder.path()});
        QVERIFY(child.waitForFinished(60000));
        // The child returns 0 only if its file existed just before it left main. The file's
        // absence below therefore means it was removed on exit, not that it was never made.
        QCOMPARE(child.exitCode(), 0);
        const QString spill = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        // The added slash keeps a neighbouring folder whose name merely begins the same way from
        // matching.
        QVERIFY2(spill.startsWith(folder.path() + u'/'), qPrintable(spill));
        QVERIFY(!QFileInfo::exists(spill));
        QVERIFY(QDir(folder.path()).isEmpty());
    }

    // Ended by a signal, a copy removes its spill files at once.
    void aSignalToEndRemovesTheSpillFiles_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    // The child prints its path once its signal handling is in place, so having that line means
    // the signal can be sent.
    void aSignalToEndRemovesTheSpillFiles()
    {
        QFETCH(int, signal);
        QTemporaryDir folder;
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--wait-for-a-signal"), folder.path()});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.waitForReadyRead(100), 30000);
        const QString spill = QString::fromUtf8(child.readLine()).trimmed();
        // Checked before the kill, or a file that never existed would count as removed.
        QVERIFY2(QFileInfo::exists(spill), qPrintable(spill));
        ::kill(pid_t(child.processId()), signal);
        QVERIFY(child.waitForFinished(30000));
        // The child's own handler exits with 128 plus the signal's number, 143 for SIGTERM. That
        // code shows that the signal reached the handler and didn't simply end the process.
        QCOMPARE(child.exitCode(), 128 + signal);
        QVERIFY(!QFileInfo::exists(spill));
        QVERIFY(QDir(folder.path()).isEmpty());
    }

    // At start a copy removes the spill folders of copies that are gone, never those of one still running.
    void spillFoldersThatNoRunningCopyOwnsAreRemoved()
    {
        QTemporaryDir folder;
        LineStore live(folder.path());
        // Enough lines to make the live store open a spill file, since a small log has none and
        // there would be no folder to protect.
        for (int i = 0; i < 5000; ++i)
            live.append(QStringLiteral("a line of a copy that still runs, number %1").arg(i));
        const QString liveFolder = QFileInfo(live.spillPath()).absolutePath();
        const auto make = [&](const QString &name, QStringList files) {
            const QString path = folder.filePath(name);
            QDir().mkpath(path);
            for (const QString &file : files) {
                QFile f(path + u'/' + file);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("lines of a copy that crashed");
            }
        };
        make(QStringLiteral("tolvane-log-crashed"), {QStringLiteral("lines"), QStringLiteral("lock")});
        // A folder without a lock file counts as abandoned too, once it is old enough.
        make(QStringLiteral("tolvane-log-older"), {QStringLiteral("lines")});
        // An empty, fresh folder may belong to a copy that is just starting and hasn't made its
        // files yet, so it must be left alone.
        make(QStringLiteral("tolvane-log-justmade"), {});
        // This one is as old as the others and holds a file of the same name, so its folder name
        // is what keeps it.
        make(QStringLiteral("someone-elses"), {QStringLiteral("lines")});
        // All but the one just made have been there a while.
        const time_t before = ::time(nullptr) - 60;
        const utimbuf times{before, before};
        // The live store's folder is made old as well, so its survival can't be put down to its
        // age.
        for (const QString &name :
             {QStringLiteral("tolvane-log-crashed"), QStringLiteral("tolvane-log-older"),
              QStringLiteral("someone-elses"), QFileInfo(liveFolder).fileName()})
            QCOMPARE(::utime(QFile::encodeName(folder.filePath(name)).constData(), &times), 0);

        // The result is the number of folders removed: the crashed one and the older one.
        QCOMPARE(LineStore::removeOrphans(folder.path()), 2);
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("tolvane-log-crashed"))));
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("tolvane-log-older"))));
        QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("tolvane-log-justmade"))));
        QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("someone-elses"))));
        QVERIFY(QFileInfo::exists(live.spillPath()));
        QCOMPARE(live.text(4999), QStringLiteral("a line of a copy that still runs, number 4999"));
    }

    // A spill file that can't be written keeps no more than a bounded share of the log in memory: the
    // oldest lines make room, each saying so, and the latest stay.
    void whenTheDiskIsFullTheOldestLinesMakeRoom()
    {
        QTemporaryDir folder;
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--fill-a-full-disk"), folder.path()});
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitCode(), 0);
        const QStringList out = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n');
        // The five values are checked to be there before they are read by index. A newline after
        // the last one adds an empty sixth part to the split.
        QVERIFY2(out.size() >= 5, qPrintable(out.join(u'|')));
        // Some 14 MB of lines.
        QVERIFY2(out[0].toLongLong() < 8 * 1024 * 1024, qPrintable(out[0]));
        // Lines that made room still count, so the numbers of later lines don't shift.
        QCOMPARE(out[1], QStringLiteral("200000"));
        // What went to the file before it was full is still there.
        QCOMPARE(out[2], QStringLiteral("line 0 of a log on a disk that is full, and then some more"));
        QCOMPARE(out[3], LineStore::droppedText());
        QCOMPARE(out[4], QStringLiteral("line 199999 of a log on a disk that is full, and then some more"));
    }

    void aSmallLogMakesNoFile()
    {
        LineStore store;
        store.append(QStringLiteral("status"));
        QVERIFY(store.spillPath().isEmpty());
    }

    // The matches sit near the start, in the middle and on the last line, so a search limited to
    // the lines on screen would miss them. Each step starts from the match before it, so the order
    // of the calls matters.
    void findGoesOverTheWholeLogBothWays()
    {
        auto view = shownView();
        const QList<int> matches{10, 50000, 99999};
        for (int i = 0; i < 100000; ++i)
            view->appendLine(matches.contains(i) ? QStringLiteral("line %1 has the NeEdLe in it").arg(i)
                                                 : QStringLiteral("line %1").arg(i));
        QVERIFY(caughtUp(*view));
        view->setFocus();
        QTest::keyClick(view.get(), Qt::Key_Home, Qt::ControlModifier);

        // A match must be selected in the log's own spelling, not that of the search text, and its
        // line must have been scrolled into view.
        auto foundAt = [&](qint64 line) {
            return view->hasSelection() && view->selectionStart().line == line &&
                   view->selectedText() == QStringLiteral("NeEdLe") && view->firstVisibleLine() <= line &&
                   line < view->firstVisibleLine() + view->visibleLines();
        };
        QVERIFY(view->find(QStringLiteral("needle")));
        QVERIFY(foundAt(10));
        QVERIFY(view->find(QStringLiteral("needle")));
        QVERIFY(foundAt(50000));
        QVERIFY(view->find(QStringLiteral("NEEDLE")));
        QVERIFY(foundAt(99999));
        QVERIFY(view->find(QStringLiteral("needle"))); // wraps round
        QVERIFY(foundAt(10));
        QVERIFY(view->find(QStringLiteral("needle"), true)); // back round the start
        QVERIFY(foundAt(99999));
        QVERIFY(view->find(QStringLiteral("needle"), true));
        QVERIFY(foundAt(50000));
        QVERIFY(!view->find(QStringLiteral("haystack")));
        QVERIFY(foundAt(50000)); // a search that fails leaves things as they were

        // The same with the keys: Ctrl+F, the text, Enter; then F3 and Shift+F3.
        QTest::keyClick(view.get(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(view->findBar()->isVisible());
        QLineEdit *edit = view->findBar()->edit();
        QTRY_VERIFY(edit->hasFocus());
        // Emptied first, so that the field holds nothing but the text typed next.
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("needle"));
        QTest::keyClick(edit, Qt::Key_Return);
        // The search goes on from the match at 50000, where the failed search left it, so Enter
        // leads to 99999.
        QVERIFY(foundAt(99999));
        QTest::keyClick(edit, Qt::Key_F3);
        QVERIFY(foundAt(10));
        QTest::keyClick(edit, Qt::Key_F3, Qt::ShiftModifier);
        QVERIFY(foundAt(99999));
        QTest::keyClick(edit, Qt::Key_Escape);
        QVERIFY(!view->findBar()->isVisible());
        QVERIFY(view->hasFocus());
    }

    // A search must go on behind the current match, not on the next line. In "ab ab ab" the
    // matches begin at columns 0, 3 and 6, and the fourth search wraps to 0. Searching back from
    // there wraps the other way, to 6.
    void findOnOneLineFindsEachMatch()
    {
        LogView view;
        view.appendLine(QStringLiteral("ab ab ab"));
        QStringList columns;
        for (int i = 0; i < 4; ++i) {
            QVERIFY(view.find(QStringLiteral("AB")));
            columns << QString::number(view.selectionStart().column);
        }
        QCOMPARE(columns.join(u','), QStringLiteral("0,3,6,0"));
        QVERIFY(view.find(QStringLiteral("ab"), true));
        QCOMPARE(view.selectionStart().column, 6);
    }

    void saveAsWritesTheLinesAsShown_data()
    {
        QTest::addColumn<bool>("times");
        QTest::newRow("plain") << false;
        QTest::newRow("with times") << true;
    }
    void saveAsWritesTheLinesAsShown()
    {
        QFETCH(bool, times);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        LogView view;
        const QStringList lines{QStringLiteral("127.0.0.1사용자 ＞ 안녕"), QString(), QStringLiteral("a\rb"),
                                QStringLiteral("last")};
        for (const QString &line : lines)
            view.appendLine(line);
        // Times are switched on after the lines went in, so the saved times must be those noted at
        // the append.
        view.setShowTimes(times);

        QStringList asked;
        QString answer = folder.filePath(QStringLiteral("log.txt"));
        // Stands in for the file dialog: it notes the folder it was asked to start in and returns
        // the path held in answer. It captures answer by reference, so clearing that string later
        // makes the next call a cancelled dialog.
        view.saveDialog = [&](QWidget *, const QString &start) {
            asked << start;
            return answer;
        };
        QSignalSpy folderChanged(&view, &LogView::saveFolderChanged);
        view.setLastSaveFolder(QStringLiteral("/nonexistent-start"));
        view.saveAs();
        QCOMPARE(asked, QStringList{QStringLiteral("/nonexistent-start")});
        QCOMPARE(view.lastSaveFolder(), QFileInfo(folder.path()).absoluteFilePath());
        QCOMPARE(folderChanged.last().at(0).toString(), view.lastSaveFolder());

        QFile file(answer);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        QByteArray expected;
        // The file is UTF-8 with a line feed after every line, the last included. The empty second
        // line still writes its line feed, or its time prefix and a line feed when times are on.
        for (int i = 0; i < lines.size(); ++i)
            expected += view.shownLine(i).toUtf8() + '\n';
        QCOMPARE(saved, expected);
        const QList<QByteArray> savedLines = saved.split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            const QString line = QString::fromUtf8(savedLines[i]);
            if (times) {
                // The pattern covers 13 characters, such as "09:05:07.042 ": twelve for the time
                // and one space before the text.
                QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "))
                             .match(line)
                             .hasMatch(),
                         qPrintable(line));
                QCOMPARE(line.mid(LogView::TimePrefixLength), tolvane::visibleLine(lines[i]));
            } else {
                QCOMPARE(line, tolvane::visibleLine(lines[i]));
            }
        }

        // The next dialog starts where the last file went; a cancelled dialog writes nothing.
        answer.clear();
        view.saveAs();
        QCOMPARE(asked.last(), view.lastSaveFolder());
        // One signal came from setLastSaveFolder and one from the first save; the cancelled dialog
        // must not add a third.
        QCOMPARE(folderChanged.size(), 2);
    }

    void saveAsGivesANameWithoutSuffixTxt_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::newRow("no suffix") << "log" << "log.txt";
        QTest::newRow("txt") << "log.txt" << "log.txt";
        // A suffix the user typed is kept, so "chat.log" doesn't turn into "chat.log.txt".
        QTest::newRow("other suffix") << "chat.log" << "chat.log";
    }
    // The folder's whole listing is compared, so a save that left a file called "log" beside
    // "log.txt" would fail.
    void saveAsGivesANameWithoutSuffixTxt()
    {
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        LogView view;
        view.appendLine(QStringLiteral("안녕"));
        view.saveDialog = [&](QWidget *, const QString &) { return folder.filePath(typed); };
        view.saveAs();
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{written});
    }

    void showTimesPrefixesEveryLine()
    {
        LogView view;
        // This time and the one taken after the second append enclose the first two lines. The
        // third line is added later, so its time isn't held against them.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        view.appendLine(QStringLiteral("first"));
        view.appendLine(QStringLiteral("second"));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(view.shownLine(0), QStringLiteral("first"));

        QSignalSpy changed(&view, &LogView::showTimesChanged);
        std::unique_ptr<QMenu> menu(view.createContextMenu());
        // The times entry is found by its place, so an action added below it in the menu would
        // break this test. The caller owns the menu, hence the unique_ptr.
        QAction *times = menu->actions().last();
        QCOMPARE(times->text(), QStringLiteral("시간 표시"));
        QVERIFY(times->isCheckable() && !times->isChecked());
        times->trigger();
        QVERIFY(view.showTimes());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toBool(), true);

        view.appendLine(QStringLiteral("third"));
        const QStringList texts{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
        for (int i = 0; i < 3; ++i) {
            const QString shown = view.shownLine(i);
            QCOMPARE(shown.mid(LogView::TimePrefixLength), texts[i]);
            // The first twelve characters are the time itself; the thirteenth is the space.
            const QTime time = QTime::fromString(shown.left(12), QStringLiteral("HH:mm:ss.zzz"));
            QVERIFY2(time.isValid(), qPrintable(shown));
            if (i < 2) {
                const QTime earliest = QDateTime::fromMSecsSinceEpoch(before).time();
                const QTime latest = QDateTime::fromMSecsSinceEpoch(after).time();
                // (Across midnight the order of the times turns round; only check a plain day.)
                if (earliest <= latest)
                    QVERIFY(time >= earliest && time <= latest);
            }
        }
        QCOMPARE(view.toPlainText(), texts.join(u'\n')); // the plain text stays without times
        view.setShowTimes(false);
        QCOMPARE(view.shownLine(2), QStringLiteral("third"));
        // One change came from the menu and one from setShowTimes(false), so both ways send the
        // signal.
        QCOMPARE(changed.size(), 2);
    }

    void theMenuOffersTheLogTools()
    {
        LogView view;
        std::unique_ptr<QMenu> menu(view.createContextMenu());
        QStringList texts;
        // An action is written as its text, a bar and its shortcut in the portable form, which
        // doesn't vary with the language. One without a shortcut ends in the bar.
        for (QAction *action : menu->actions())
            if (!action->isSeparator())
                texts << action->text() + u'|' + action->shortcut().toString(QKeySequence::PortableText);
        // The parentheses round the list keep the macro from taking the commas in the braces as
        // breaks between its own arguments.
        QCOMPARE(texts, (QStringList{QStringLiteral("복사|Ctrl+C"), QStringLiteral("모두 선택|Ctrl+A"),
                                     QStringLiteral("찾기…|Ctrl+F"), QStringLiteral("다른 이름으로 저장…|"),
                                     QStringLiteral("시간 표시|")}));
    }

    // A narrow log fitted to its width: a long line shows shortened with both its ends, whole in the
    // tooltip and in a copy, and nothing scrolls sideways.
    void aLongLineFitsTheViewAndIsWholeInTheTooltipAndCopy()
    {
        const std::unique_ptr<LogView> view = shownView();
        view->resize(153, 153);
        view->setFitToWidth(true);
        const QString longLine =
            QStringLiteral("127.0.0.1 받기 - 314,572,800바이트 · 20 min · 250 KB/s (중단)");
        view->appendLine(QStringLiteral("짧은 줄"));
        view->appendLine(longLine);
        QVERIFY(caughtUp(*view));

        QCOMPARE(view->displayedLine(0), QStringLiteral("짧은 줄"));
        // Wide enough for the first part and the mark.
        const QString firstPart = QStringLiteral("127.0.0.1 받기 - 314,572,800바이트 … (중단)");
        // resize sets the outer width, so the part taken up by frame and scroll bar is added to
        // the text's width. The 6 pixels are slack, which leaves the viewport just wider than the
        // expected text.
        view->resize(view->fontMetrics().horizontalAdvance(firstPart) + view->width() -
                         view->viewport()->width() + 6,
                     153);
        QCOMPARE(view->displayedLine(1), firstPart);
        view->resize(153, 153);
        const QString shown = view->displayedLine(1);
        QVERIFY2(shown != longLine && shown.contains(u'…'), qPrintable(shown));
        // The figures after the first part go first; the closing mark stays.
        QVERIFY2(shown.startsWith(QStringLiteral("127.0.0.1 받기")) &&
                     shown.endsWith(QStringLiteral("(중단)")) && !shown.contains(QStringLiteral("KB/s")),
                 qPrintable(shown));
        QVERIFY(view->fontMetrics().horizontalAdvance(shown) <= view->viewport()->width());
        QCOMPARE(view->horizontalScrollBar()->maximum(), 0);

        // The tooltip event goes to the view and not its viewport, so the point is mapped into the
        // view's coordinates first.
        const QPoint over = view->viewport()->mapTo(view.get(), pointOf(*view, 1, 20));
        QHelpEvent help(QEvent::ToolTip, over, view->mapToGlobal(over));
        QApplication::sendEvent(view.get(), &help);
        QTRY_COMPARE(QToolTip::text(), longLine);

        view->selectAll();
        view->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("짧은 줄\n") + longLine);

        // Words in brackets as long as the view are no closing mark: the line keeps its start.
        view->appendLine(QStringLiteral("프로토콜 - Tolvane 확장 (이어받기, SHA-256 확인)"));
        QVERIFY(caughtUp(*view));
        const QString bracketed = view->displayedLine(2);
        QVERIFY2(bracketed.startsWith(QStringLiteral("프로토콜")) && bracketed.endsWith(u'…'),
                 qPrintable(bracketed));
    }

    // A screen reader sees a read-only list with an item per line, the object's name left out of it.
    void screenReadersReadTheLinesAsListItems()
    {
        const std::unique_ptr<LogView> view = shownView();
        // The object name differs from the accessible name, so the check below can tell which of
        // the two is read out.
        view->setObjectName(QStringLiteral("ServerMsgMemo"));
        view->setAccessibleName(QStringLiteral("메시지 기록"));
        for (int i = 0; i < 100; ++i)
            view->appendLine(QStringLiteral("줄 %1").arg(i));
        QVERIFY(caughtUp(*view));
        // Qt's accessibility cache owns this interface, so it isn't deleted here.
        QAccessibleInterface *log = QAccessible::queryAccessibleInterface(view.get());
        QVERIFY(log);
        QCOMPARE(log->role(), QAccessible::List);
        QCOMPARE(log->text(QAccessible::Name), QStringLiteral("메시지 기록"));
        QVERIFY(log->state().readOnly);
        QCOMPARE(log->childCount(), 100);
        QAccessibleInterface *last = log->child(99);
        QVERIFY(last);
        QCOMPARE(last->role(), QAccessible::ListItem);
        QCOMPARE(last->text(QAccessible::Name), QStringLiteral("줄 99"));
        // Index and child must lead to each other, and the checks compare pointers, so asking
        // twice for a line on screen has to return the same object.
        QCOMPARE(log->indexOfChild(last), 99);
        QCOMPARE(last->parent(), log);
        // The view follows the end: the last line is on screen, the first is not.
        QVERIFY(!last->state().invisible);
        QVERIFY(last->rect().isValid());
        QVERIFY(log->child(0)->state().invisible);
        // Both the item's rectangle and childAt use screen coordinates, so the centre can be
        // passed on without mapping.
        QCOMPARE(log->childAt(last->rect().center().x(), last->rect().center().y()), last);
        // The valid indexes are 0 to 99; one past them gives null.
        QVERIFY(!log->child(100));
    }

    // The view must let Tab through to the focus chain and not take it as a key of its own. Both
    // widgets are created without a parent; adding them to the layout gives them to the window,
    // which deletes them.
    void tabMovesTheFocusOn()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *view = new LogView;
        auto *edit = new QLineEdit;
        layout->addWidget(view);
        layout->addWidget(edit);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        view->setFocus();
        QTRY_VERIFY(view->hasFocus());
        QTest::keyClick(view, Qt::Key_Tab);
        QTRY_VERIFY(edit->hasFocus());
    }
};

// The three switches are the child processes of the tests above and return before a GUI
// application is created. Without them the program runs the tests.
int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--wait-for-a-signal") == 0) {
        // A store never destroyed, and an end that skips every exit handler: only the signal's own
        // handler can remove its file.
        QCoreApplication app(argc, argv);
        auto *store = new LineStore(QString::fromLocal8Bit(argv[2]));
        for (int i = 0; i < 5000; ++i)
            store->append(QStringLiteral("a line that says something of some length, number %1").arg(i));
        // Set up after the store has spilled and before the path is printed, since the parent
        // sends its signal as soon as it has read the path.
        tolvane::StopSignals signals({SIGTERM, SIGINT, SIGHUP}, &tolvane::LineStore::removeSpillFilesNow);
        QObject::connect(&signals, &tolvane::StopSignals::received,
                         [](int signal) { ::_exit(128 + signal); });
        std::printf("%s\n", qPrintable(store->spillPath()));
        // Output to a pipe is held back in a buffer, and this process goes on running, so without
        // the flush the parent would wait in vain for the path.
        std::fflush(stdout);
        return app.exec();
    }
    if (argc == 3 && qstrcmp(argv[1], "--fill-a-full-disk") == 0) {
        // Files of this process may not grow past 256 KiB: the spill file soon can't be written.
        ::signal(SIGXFSZ, SIG_IGN);
        // Going past the limit raises SIGXFSZ, which by default ends the process. With that signal
        // ignored, the write fails with an error, as it would on a full disk, and the store has to
        // cope with it.
        const rlimit limit{256 * 1024, 256 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        LineStore store(QString::fromLocal8Bit(argv[2]));
        for (int i = 0; i < 200000; ++i)
            store.append(
                QStringLiteral("line %1 of a log on a disk that is full, and then some more").arg(i));
        // One value per line, in the order the parent reads them: memory used, line count, then an
        // early, a middle and the last line.
        std::printf("%lld\n%lld\n%s\n%s\n%s\n", store.memoryBytes(), store.count(), qPrintable(store.text(0)),
                    qPrintable(store.text(100000)), qPrintable(store.text(199999)));
        return 0;
    }
    if (argc == 3 && qstrcmp(argv[1], "--leave-a-store") == 0) {
        // A store that is never destroyed: its file must still go when the program exits.
        auto *store = new LineStore(QString::fromLocal8Bit(argv[2]));
        for (int i = 0; i < 5000; ++i)
            store->append(
                QStringLiteral("a line long enough to fill a page or two before long, number %1").arg(i));
        std::printf("%s\n", qPrintable(store->spillPath()));
        // Returning from main runs the exit handlers, unlike _exit. The file is looked for just
        // before that, so the parent can tell a file removed on exit from one never made.
        return QFileInfo::exists(store->spillPath()) ? 0 : 1;
    }
    // The spill files and anything else of the user's go to scratch folders.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    // The variables must be set before the application and the first store exist, as paths may be
    // worked out from them early on. The scratch folder is declared before both, so it is
    // destroyed after them.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("cache"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    qputenv("HOME", QFile::encodeName(scratch.path()));
    QApplication app(argc, argv);
    LogViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "LogViewTest.moc"
