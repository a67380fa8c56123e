/*
 * Drives a real main window with simulated keys, clicks and wheel turns, then checks focus, texts,
 * the grid's current row and the reported errors. Before every test, and again for each row of a
 * data-driven one, init() puts a collector in place of the error box, deletes the settings file
 * and shows a fresh window; cleanup() destroys the window and puts the old presenter back. Tests
 * learn which handlers ran from the window's handlerStarted signal, recorded by a QSignalSpy and
 * read through handlersRun(). The file dialog and the delete question are replaced by functions,
 * so nothing waits for a person. main() prepares the user folders before it builds the
 * application.
 */
#include "app/MarletMain.h"
#include "app/ClientPage.h"
#include "app/DataGrid.h"
#include "app/ErrorReport.h"
#include "app/ImageButton.h"
#include "app/MarletApplication.h"
#include "app/MemoryData.h"
#include "app/PercentBar.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "protocol/DownPath.h"

#include "support/TempDir.h"

#include "ScratchUserFolders.h"

#include "app/LogView.h"
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>
#include <stdexcept>

using namespace tolvane;

namespace {

// An object whose events throw, as a handler without its own guard would.
class ThrowingObject : public QObject
{
public:
    // Only QEvent::User throws. Other events take the normal QObject path, so the object can be
    // created and destroyed as usual.
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("Connection Closed Gracefully.");
        return QObject::event(e);
    }
};

} // namespace

class MarletMainTest : public QObject
{
    Q_OBJECT

private:
    // Made in init() and destroyed in cleanup(), so no state of the window carries over from one
    // data row to the next.
    std::unique_ptr<TMarletMainForm> w;
    // Texts handed to the presenter, in order of arrival. cleanup() doesn't look at them, so a
    // test that expects a message has to compare this list itself.
    QStringList reports;
    ErrorReport::Presenter previousPresenter;

    // The names of the handlers that ran since the last call.
    QStringList handlersRun(QSignalSpy &spy)
    {
        QStringList names;
        for (const QList<QVariant> &call : spy)
            names << call.at(0).toString();
        // Without this a second call would return the old names again, and a check that a later
        // key runs nothing would fail.
        spy.clear();
        return names;
    }

    // Finds a widget by its object name, which is how the data tables refer to widgets. The result
    // is null for an unknown name and the callers use it unchecked, so a table entry must match
    // the object name exactly.
    QWidget *child(const QString &name) { return w->findChild<QWidget *>(name); }

    // Call this before giving focus to a widget on the tab: Qt gives no keyboard focus to a widget
    // on a hidden page.
    void showTab(int index)
    {
        w->PageControl->setCurrentIndex(index);
        // Lets the events posted by the page change run before the test goes on to set focus or
        // send keys.
        QCoreApplication::processEvents();
    }

    // Row n, counted from 1, gets the address 10.0.0.n, so a test can tell from the address which
    // row it is on. The row added last ends up current, so tests that need another start call
    // setCurrentRow() afterwards.
    void fillTable(int rows)
    {
        w->MemoryData->open();
        for (int i = 1; i <= rows; ++i)
            w->MemoryData->append(QStringLiteral("10.0.0.%1").arg(i));
    }

private Q_SLOTS:
    void init()
    {
        reports.clear();
        // Installed before the window is built, so that an error reported during construction is
        // collected as well.
        previousPresenter =
            ErrorReport::setPresenter([this](QWidget *, const QString &text) { reports << text; });
        // Every test starts as on a first run.
        QFile::remove(Settings().fileName());
        w = std::make_unique<TMarletMainForm>();
        w->show();
        w->activateWindow();
        // Focus and key tests need an active window, as QApplication::focusWidget() is null while
        // no window of the application is active.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
    }

    void cleanup()
    {
        // The window goes first, while the collecting presenter is still installed, so an error
        // reported during its destruction doesn't reach the previous one.
        w.reset();
        ErrorReport::setPresenter(previousPresenter);
    }

    // Checks the first-run state. It relies on init() having deleted the settings, since
    // remembered values could otherwise replace the defaults compared here.
    void startsAsDescribed()
    {
        QCOMPARE(w->objectName(), QStringLiteral("MarletMainForm"));
        QCOMPARE(w->windowTitle(), QStringLiteral("Tolvane"));
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Tolvane"));
        QVERIFY(w->windowIcon().availableSizes().contains(QSize(256, 256)));
        QCOMPARE(w->PageControl->tabText(0), QStringLiteral("Server"));
        QCOMPARE(w->PageControl->tabText(1), QStringLiteral("Client"));
        // The window's activation puts the focus in the server's address box.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w->ServerIpEdit));
        QCOMPARE(w->ServerPortEdit->currentText(), QStringLiteral("2717"));
        QCOMPARE(w->ClientPortEdit->count(), 1);
        QVERIFY(w->AllCheckBox->isChecked());
        QCOMPARE(w->ClientlProgress->text(), QStringLiteral("0%"));
        QVERIFY(!w->ServerRotateTimer->isActive());
        QVERIFY(!w->ClientTimer->isActive());
        QCOMPARE(w->ServerRotateTimer->interval(), 150);
        QCOMPARE(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 100);
        QCOMPARE(w->MemoryData->headerData(0, Qt::Horizontal).toString(), QStringLiteral("연결 IP"));
        QCOMPARE(w->DBGrid1->columnWidth(0), 115);
        QCOMPARE(w->DBGrid1->verticalHeader()->defaultSectionSize(), 18);
        QCOMPARE(w->DBGrid1->horizontalHeader()->height(), 18);
    }

    // The path ends in a slash, and the folder exists once the path has been asked for, so a file
    // name can be appended directly.
    void downPathIsCreatedBesideTheProgram()
    {
        QCOMPARE(w->DownPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/Down/"));
        QVERIFY(QDir(w->DownPath()).exists());
    }

    void downPathFallsBackWhenTheFolderCantBeMade()
    {
        TempDir dir;
        // A file where a parent folder would have to be.
        const QString blocker = dir.write(QStringLiteral("blocker"), "x");
        // Given without a closing slash and with two missing parents: the result must have the
        // slash added and the whole chain of folders created.
        const QString fallback = dir.file(QStringLiteral("data/deeper/Down"));
        QCOMPARE(chooseDownPath(blocker + QStringLiteral("/Down/"), fallback), fallback + QLatin1Char('/'));
        QVERIFY(QDir(fallback).exists());
        const QString preferred = dir.file(QStringLiteral("a/b/Down/"));
        // A preferred folder that can be made wins and comes back unchanged, its slash not
        // doubled.
        QCOMPARE(chooseDownPath(preferred, fallback), preferred);
        QVERIFY(QDir(preferred).exists());
    }

    // Each row names the tab shown, the widget holding the focus, the connect handler that must
    // run and the widget focused afterwards. The third row starts from a button, to show that the
    // tab decides and not the kind of widget.
    void f1RoutesToTheVisibleTab_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QString>("focusAfter");
        QTest::newRow("server tab") << 0 << "ServerMsgMemo"
                                    << "ServerConnectButtonClick"
                                    << "ServerMsgEdit";
        QTest::newRow("client tab") << 1 << "ClientIdEdit"
                                    << "ClientConnectButtonClick"
                                    << "ClientMsgEdit";
        QTest::newRow("client tab, from a button") << 1 << "CloseButton2"
                                                   << "ClientConnectButtonClick"
                                                   << "ClientMsgEdit";
    }
    void f1RoutesToTheVisibleTab()
    {
        QFETCH(int, tab);
        QFETCH(QString, focus);
        QFETCH(QString, handler);
        QFETCH(QString, focusAfter);
        showTab(tab);
        QWidget *start = child(focus);
        start->setFocus();
        QSignalSpy spy(w.get(), &TMarletMainForm::handlerStarted);
        // Only a release is sent, without a press, so the shortcut has to act on the release of
        // the key.
        QTest::keyRelease(start, Qt::Key_F1);
        const QStringList ran = handlersRun(spy);
        QVERIFY2(ran.contains(handler), qPrintable(ran.join(',')));
        // The two counts must add up to one: the other tab's connect handler stays silent, and the
        // right one doesn't run twice.
        QCOMPARE(ran.count(QStringLiteral("ServerConnectButtonClick")) +
                     ran.count(QStringLiteral("ClientConnectButtonClick")),
                 1);
        QCOMPARE(QApplication::focusWidget(), child(focusAfter));
        // Other keys are left alone.
        QTest::keyRelease(start, Qt::Key_F2);
        // The spy was emptied by the earlier handlersRun() call, so the F1 handlers can't show up
        // here.
        QVERIFY(handlersRun(spy).isEmpty());
    }

    // An empty handler means that Enter only moves the focus. The two message boxes send instead
    // and keep the focus, so their focusAfter is the box itself.
    void enterMovesOnOrSends_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("focusAfter");
        QTest::addColumn<QString>("handler");
        QTest::newRow("ServerIpEdit") << "ServerIpEdit"
                                      << "ServerPortEdit"
                                      << "";
        QTest::newRow("ServerPortEdit") << "ServerPortEdit"
                                        << "ServerConnectButton"
                                        << "";
        QTest::newRow("ServerIdEdit") << "ServerIdEdit"
                                      << "ServerMsgEdit"
                                      << "";
        QTest::newRow("ServerMsgEdit") << "ServerMsgEdit"
                                       << "ServerMsgEdit"
                                       << "ServerEnterButtonClick";
        QTest::newRow("ClientIpEdit") << "ClientIpEdit"
                                      << "ClientPortEdit"
                                      << "";
        QTest::newRow("ClientPortEdit") << "ClientPortEdit"
                                        << "ClientConnectButton"
                                        << "";
        QTest::newRow("ClientIdEdit") << "ClientIdEdit"
                                      << "ClientMsgEdit"
                                      << "";
        QTest::newRow("ClientMsgEdit") << "ClientMsgEdit"
                                       << "ClientMsgEdit"
                                       << "ClientEnterButtonClick";
    }
    void enterMovesOnOrSends()
    {
        QFETCH(QString, box);
        QFETCH(QString, focusAfter);
        QFETCH(QString, handler);
        showTab(box.startsWith(QLatin1String("Client")) ? 1 : 0);
        QWidget *start = child(box);
        start->setFocus();
        QSignalSpy spy(w.get(), &TMarletMainForm::handlerStarted);
        QTest::keyClick(start, Qt::Key_Return);
        const QStringList ran = handlersRun(spy);
        // Compares two truths, so one line covers both directions: the handler ran when the row
        // names it, and didn't when the row names another or none. Other handlers may run without
        // failing the test.
        QCOMPARE(ran.contains(QStringLiteral("ServerEnterButtonClick")), handler == "ServerEnterButtonClick");
        QCOMPARE(ran.contains(QStringLiteral("ClientEnterButtonClick")), handler == "ClientEnterButtonClick");
        QCOMPARE(QApplication::focusWidget(), child(focusAfter));
        // The key is swallowed: an editable box doesn't take the text into its list.
        if (box.endsWith(QLatin1String("PortEdit")))
            QCOMPARE(qobject_cast<QComboBox *>(start)->count(), 1);
    }

    void pickerFillsItsOwnTabsBox_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("filled");
        QTest::addColumn<QString>("untouched");
        QTest::newRow("server") << "ServerFileButton"
                                << "ServerMsgEdit"
                                << "ClientMsgEdit";
        QTest::newRow("client") << "ClientFileButton"
                                << "ClientMsgEdit"
                                << "ServerMsgEdit";
    }
    void pickerFillsItsOwnTabsBox()
    {
        QFETCH(QString, button);
        QFETCH(QString, filled);
        QFETCH(QString, untouched);
        showTab(button.startsWith(QLatin1String("Client")) ? 1 : 0);
        // A blank and Korean letters in the path show that it reaches the box unaltered.
        const QString path = QStringLiteral("/data/보낼 파일.bin");
        // Stands in for the file dialog. click() runs the handler before it returns, so capturing
        // the local path by reference is enough.
        w->OpenDialog = [&](QWidget *) { return QStringList{path}; };
        qobject_cast<QToolButton *>(child(button))->click();
        QCOMPARE(qobject_cast<QLineEdit *>(child(filled))->text(), path);
        QCOMPARE(QApplication::focusWidget(), child(filled));
        QVERIFY(qobject_cast<QLineEdit *>(child(untouched))->text().isEmpty());

        // Cancelling the dialog changes nothing.
        w->OpenDialog = [](QWidget *) { return QStringList(); };
        qobject_cast<QToolButton *>(child(button))->click();
        QCOMPARE(qobject_cast<QLineEdit *>(child(filled))->text(), path);
    }

    // The cases lie on both sides of the full stop's character code, 0x2E. A last character above
    // it gets a full stop added: the slash is 0x2F, so "a/" becomes "a/.". One at or below it
    // leaves the text as it is: the closing bracket is 0x29 and the blank 0x20. An empty text
    // stays empty.
    void errorBoxText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Not Connected"
                                << "Not Connected.";
        QTest::newRow("full stop") << "Connection Closed Gracefully."
                                   << "Connection Closed Gracefully.";
        QTest::newRow("Korean") << "연결 에러"
                                << "연결 에러.";
        QTest::newRow("digit") << "Socket Error # 10061"
                               << "Socket Error # 10061.";
        QTest::newRow("slash, just after the full stop") << "a/"
                                                         << "a/.";
        QTest::newRow("bracket, before it") << "(x)"
                                            << "(x)";
        QTest::newRow("blank") << "x "
                               << "x ";
        QTest::newRow("empty") << ""
                               << "";
    }
    void errorBoxText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorReport::boxText(message), shown);
    }

    void errorInAHandlerIsReportedAndTheWindowGoesOn()
    {
        // The exception starts inside the button's click handler and has to be caught before it
        // leaves the handler, or it would unwind through Qt's signal code into this test.
        w->OpenDialog = [](QWidget *) -> QStringList { throw std::runtime_error("Not Connected"); };
        w->ServerFileButton->click();
        // The message was thrown without a full stop; the one seen here comes from the same rule
        // that errorBoxText() checks.
        QCOMPARE(reports, QStringList({"Not Connected."}));
        // The next handler runs as usual.
        w->OpenDialog = [](QWidget *) { return QStringList{QStringLiteral("/tmp/a")}; };
        w->ServerFileButton->click();
        QCOMPARE(w->ServerMsgEdit->text(), QStringLiteral("/tmp/a"));
    }

    void errorEscapingAnEventReachesTheApplication()
    {
        ThrowingObject target;
        QEvent event(QEvent::User);
        // sendEvent() delivers through the application object's notify(), so an exception from the
        // target's event() can be caught there. With a plain QApplication it would come out of
        // this call.
        QCoreApplication::sendEvent(&target, &event);
        QCOMPARE(reports, QStringList({"Connection Closed Gracefully."}));
    }

    // Turns are in Qt's wheel units, 120 to a notch, and negative is towards the user, which moves
    // down. Start and expected count rows from 1 in a table of 20.
    void wheelMovesTheCurrentRow_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<QList<int>>("turns");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("expected"); // -1: start + one page
        const int none = Qt::NoModifier;
        QTest::newRow("down a notch") << 5 << QList<int>{-120} << none << 6;
        QTest::newRow("up a notch") << 5 << QList<int>{120} << none << 4;
        QTest::newRow("two notches") << 5 << QList<int>{-120, -120} << none << 7;
        // Each half notch is too small to move a row, so the remainder has to be kept between
        // events: -60 and -60 add up to -120, and row 5 becomes 6.
        QTest::newRow("two half notches make one") << 5 << QList<int>{-60, -60} << none << 6;
        QTest::newRow("shift: two rows") << 5 << QList<int>{-120} << int(Qt::ShiftModifier) << 7;
        // The page size depends on the grid's height, so the expected row is worked out in the
        // test. From row 2 the page may be 18 rows at most, or the end of the table would cut the
        // move short.
        QTest::newRow("ctrl: a page") << 2 << QList<int>{-120} << int(Qt::ControlModifier) << -1;
        // Shift moves two rows, so 19 would become 21; the move is cut to the last row, 20.
        QTest::newRow("stops at the last row") << 19 << QList<int>{-120} << int(Qt::ShiftModifier) << 20;
        QTest::newRow("stops at the first row") << 2 << QList<int>{120} << int(Qt::ControlModifier) << 1;
    }
    void wheelMovesTheCurrentRow()
    {
        QFETCH(int, start);
        QFETCH(QList<int>, turns);
        QFETCH(int, modifiers);
        QFETCH(int, expected);
        fillTable(20);
        w->MemoryData->setCurrentRow(start);
        w->DBGrid1->setFocus();
        QVERIFY(w->DBGrid1->hasFocus());
        if (expected < 0)
            expected = start + w->DBGrid1->visibleRowCount();
        // A page of one or two rows would look the same as a plain or Shift step, and the Ctrl
        // case would prove nothing.
        QVERIFY(w->DBGrid1->visibleRowCount() > 2);
        const QPointF at(20, 20);
        for (int turn : turns) {
            QWheelEvent wheel(at, w->DBGrid1->viewport()->mapToGlobal(at), QPoint(), QPoint(0, turn),
                              Qt::NoButton, Qt::KeyboardModifiers(modifiers), Qt::NoScrollPhase, false);
            // Goes to the viewport, since that is the widget under the pointer which receives
            // wheel events in a Qt scroll area.
            QApplication::sendEvent(w->DBGrid1->viewport(), &wheel);
        }
        QCOMPARE(w->MemoryData->currentRow(), expected);
        // MemoryData counts rows from 1 and the view's model index from 0. The view is compared
        // with no wait, so it must follow a wheel move at once.
        QCOMPARE(w->DBGrid1->currentIndex().row(), expected - 1);
    }

    // Rows added in one go (peers arriving together) are shown once the event loop runs: the last one
    // current, selected and scrolled into view; a move made by hand shows at once.
    void rowsAddedTogetherShowTheLastOneCurrent()
    {
        fillTable(500);
        QCOMPARE(w->MemoryData->currentRow(), 500);
        // Waits, because the data has its current row immediately while the grid catches up only
        // when events run.
        QTRY_COMPARE(w->DBGrid1->currentIndex().row(), 499);
        QVERIFY(w->DBGrid1->selectionModel()->isRowSelected(499, QModelIndex()));
        const QRect last = w->DBGrid1->visualRect(w->DBGrid1->currentIndex());
        QVERIFY(w->DBGrid1->viewport()->rect().contains(last));
        // Compared on the next line without running the event loop, unlike the rows added above:
        // row 3 of the data is index 2 in the view.
        w->MemoryData->setCurrentRow(3);
        QCOMPARE(w->DBGrid1->currentIndex().row(), 2);
    }

    void wheelLeavesTheRowAloneWithoutFocus()
    {
        fillTable(5);
        // fillTable() leaves the last row current, where a turn downwards couldn't move anything.
        // Starting at row 2 leaves room, so an unchanged row really shows that the wheel was
        // ignored.
        w->MemoryData->setCurrentRow(2);
        w->ServerMsgEdit->setFocus();
        const QPointF at(20, 20);
        QWheelEvent wheel(at, w->DBGrid1->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w->DBGrid1->viewport(), &wheel);
        QCOMPARE(w->MemoryData->currentRow(), 2);
    }

    void gridClickMakesARowCurrentAndDoubleClickReports()
    {
        fillTable(4);
        QWidget *viewport = w->DBGrid1->viewport();
        // Five pixels into the third row: two whole row heights lie above the point, so the click
        // lands on view index 2, which is row 3 of the data.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(30, 2 * DataGrid::RowHeight + 5));
        QCOMPARE(w->MemoryData->currentRow(), 3);
        QSignalSpy spy(w.get(), &TMarletMainForm::handlerStarted);
        // Below the last row counts too.
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, QPoint(30, viewport->height() - 3));
        QVERIFY(handlersRun(spy).contains(QStringLiteral("DBGrid1DblClick")));
        // A double click on the empty area reports, but leaves the current row where the first
        // click put it.
        QCOMPARE(w->MemoryData->currentRow(), 3);
    }

    void ctrlDeleteAsksBeforeDeleting_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<int>("rowsLeft");
        QTest::newRow("yes") << true << 2;
        QTest::newRow("no") << false << 3;
    }
    // Deletes the middle one of three rows, so that there is a row after it to become current.
    void ctrlDeleteAsksBeforeDeleting()
    {
        QFETCH(bool, yes);
        QFETCH(int, rowsLeft);
        fillTable(3);
        w->MemoryData->setCurrentRow(2);
        QStringList asked;
        // Replaces the question box, records the wording and gives the answer of the data row. It
        // captures locals by reference, so it may only be called while this test function runs.
        w->DBGrid1->confirm = [&](QWidget *, const QString &question) {
            asked << question;
            return yes;
        };
        w->DBGrid1->setFocus();
        QTest::keyClick(w->DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(asked, QStringList({"Delete record?"}));
        QCOMPARE(w->MemoryData->recordCount(), rowsLeft);
        QCOMPARE(w->MemoryData->currentIpAddr(),
                 yes ? QStringLiteral("10.0.0.3") : QStringLiteral("10.0.0.2"));
        // Delete alone does nothing.
        QTest::keyClick(w->DBGrid1, Qt::Key_Delete);
        // Still the single question from Ctrl+Delete, so the plain key didn't even ask.
        QCOMPARE(asked.size(), 1);
    }

    // The focus starts in another box, so finding it in the message box shows that the click moved
    // it there.
    void checkBoxClickFocusesTheMessageBox()
    {
        w->ServerIdEdit->setFocus();
        w->AllCheckBox->click();
        QVERIFY(!w->AllCheckBox->isChecked());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w->ServerMsgEdit));
    }

    void rotateTimerStepsThroughEightPictures()
    {
        QCOMPARE(w->RotateImageList.size(), 8);
        QCOMPARE(w->RotateImageList.at(0).size(), QSize(16, 16));
        for (int i = 1; i <= 7; ++i) {
            // Calls the timer's handler directly, so the test needs neither a running timer nor
            // its interval. The index goes from 0 to 7 in seven calls, and the eighth wraps it
            // round to 0.
            w->Server->ServerRotateTimerTimer();
            QCOMPARE(w->ServerRotate->imageIndex(), i);
        }
        w->Server->ServerRotateTimerTimer();
        QCOMPARE(w->ServerRotate->imageIndex(), 0);
    }

    // Positions outside 0 to 100 are pulled to the nearer end: 150 shows as 100% and -3 as 0%.
    void progressBarIsClamped()
    {
        w->ClientlProgress->setPosition(150);
        QCOMPARE(w->ClientlProgress->text(), QStringLiteral("100%"));
        w->ClientlProgress->setPosition(-3);
        QCOMPARE(w->ClientlProgress->text(), QStringLiteral("0%"));
    }

    void raiseRestoresAMinimisedWindow()
    {
        w->showMinimized();
        // The window system may carry out the change of state later, so both directions are polled
        // instead of compared once.
        QTRY_VERIFY(w->isMinimized());
        w->RaiseMainWindow();
        QTRY_VERIFY(!w->isMinimized());
        QVERIFY(w->isVisible());

        // A window that was never shown has nothing to raise.
        TMarletMainForm hidden;
        hidden.RaiseMainWindow();
        QVERIFY(!hidden.isVisible());
    }

    void closeButtonsCloseTheWindow_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("server") << "CloseButton1";
        QTest::newRow("client") << "CloseButton2";
    }
    void closeButtonsCloseTheWindow()
    {
        QFETCH(QString, button);
        // Shows the tab that holds the button first, as a person would have to before clicking it.
        showTab(button == "CloseButton2" ? 1 : 0);
        QSignalSpy spy(w.get(), &TMarletMainForm::handlerStarted);
        qobject_cast<QPushButton *>(child(button))->click();
        QVERIFY(!w->isVisible());
        // The window object outlives its closing and is destroyed in cleanup(), so its signal
        // record can still be read here.
        QVERIFY(handlersRun(spy).contains(QStringLiteral("FormClose")));
    }
};

int main(int argc, char *argv[])
{
    // Has to come before the first Settings object, because init() deletes whatever file Settings
    // names.
    useScratchUserFolders();
    // The application class itself matters: errorEscapingAnEventReachesTheApplication() depends on
    // its handling of exceptions that leave an event.
    MarletApplication app(argc, argv);
    MarletMainTest test;
    // The result is zero only when no test failed, so it serves as the exit code of the program.
    return QTest::qExec(&test, argc, argv);
}

#include "MarletMainTest.moc"
