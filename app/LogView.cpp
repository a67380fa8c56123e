/*
 * Shows an append-only log, one row per line, and lets the user select, search, copy and save it.
 * Appending threads write straight into a shared LineStore; its wake-up is queued to the GUI
 * thread, where scheduleRefresh() paces refresh(), and that takes the store's count over into
 * m_count. Painting, the scroll range and hit testing go by m_count, while searching, saving and
 * selecting all ask the store for its live count, which may be ahead. The vertical scroll bar's
 * value is the index of the top line. Selection columns count characters of the line as shown,
 * time prefix included, so code that works on stored text must take the prefix off and put it
 * back.
 */
#include "app/LogView.h"

#include "app/ErrorReport.h"
#include "app/LogFindBar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSaveFile>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <map>
#include <stdexcept>

namespace tolvane {

namespace {

constexpr int TextMargin = 2; // pixels left of the text
// Lines read from the store at a time when going over the whole log.
constexpr qint64 Batch = 16384;

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

// One line of a log, as a screen reader sees it: an item of the log's list, named by its text.
class LogLineAccessible : public QAccessibleInterface
{
public:
    // Holds just the line's index and asks the view for the text each time, so a change such as
    // showing times needs no update here.
    LogLineAccessible(LogView *view, qint64 line) : m_view(view), m_line(line) {}

    qint64 line() const { return m_line; }
    // An item can outlive its view in a reader's hands; m_view is then null and the item reports
    // itself invalid.
    bool isValid() const override { return m_view && m_line < m_view->shownLineCount(); }
    // A line has no QObject behind it, so parent() is what ties the item into the accessibility
    // tree.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_view.data());
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name && isValid() ? m_view->shownLine(m_line) : QString();
    }
    void setText(QAccessible::Text, const QString &) override {}
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.readOnly = true;
        state.invisible = !onScreen();
        state.offscreen = state.invisible;
        return state;
    }
    QRect rect() const override
    {
        if (!onScreen())
            return {};
        const int height = m_view->fontMetrics().lineSpacing();
        const QWidget *port = m_view->viewport();
        return QRect(port->mapToGlobal(QPoint(0, int(m_line - m_view->firstVisibleLine()) * height)),
                     QSize(port->width(), height));
    }

private:
    bool onScreen() const
    {
        return isValid() && m_view->isVisible() && m_line >= m_view->firstVisibleLine() &&
               m_line < m_view->firstVisibleLine() + m_view->visibleLines();
    }

    // Becomes null by itself when the view is destroyed.
    QPointer<LogView> m_view;
    const qint64 m_line;
};

// A log as a screen reader sees it: a read-only list with an item per line.
class LogViewAccessible : public QAccessibleWidget
{
public:
    // Line items kept for the readers that asked for them; past this many they are made afresh.
    static constexpr size_t KeptItems = 4096;

    explicit LogViewAccessible(LogView *view) : QAccessibleWidget(view, QAccessible::List) {}
    // The items are owned by Qt's accessibility cache, not by the map, so they have to be taken
    // out there by id.
    ~LogViewAccessible() override { forget(); }

    LogView *view() const { return static_cast<LogView *>(widget()); }
    // Accessibility counts children in int, so lines past INT_MAX are not offered as children.
    int childCount() const override { return int(std::min<qint64>(view()->shownLineCount(), INT_MAX)); }
    // Makes items on demand, so a log of a million lines costs nothing until a reader walks it.
    // When the map is full all items are deleted at once, so a pointer from an earlier call holds
    // only until then.
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        if (const auto it = m_items.find(index); it != m_items.end())
            return QAccessible::accessibleInterface(it->second);
        if (m_items.size() >= KeptItems)
            forget();
        auto *item = new LogLineAccessible(view(), index);
        // Registering hands the item over to Qt; the id kept here is what finds it again and
        // deletes it.
        m_items.emplace(index, QAccessible::registerAccessibleInterface(item));
        return item;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // The cast turns null or another kind of interface into -1, and the parent check does the
        // same for a line of another log.
        const auto *item = dynamic_cast<const LogLineAccessible *>(child);
        return item && item->parent() == this ? int(item->line()) : -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QWidget *port = view()->viewport();
        const QPoint at = port->mapFromGlobal(QPoint(x, y));
        if (!port->rect().contains(at))
            return nullptr;
        // Below the last line of a short log the index is past the end, and child() answers with
        // null.
        return child(int(view()->firstVisibleLine() + at.y() / view()->fontMetrics().lineSpacing()));
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }

private:
    void forget() const
    {
        for (const auto &[line, id] : m_items)
            QAccessible::deleteAccessibleInterface(id);
        m_items.clear();
    }

    // Line index to the id of its registered item; mutable because child() is const and fills it.
    mutable std::map<qint64, QAccessible::Id> m_items;
};

// Qt asks its factories for each class name up the object's inheritance chain, so classes derived
// from LogView get this interface too. Null tells Qt to go on looking.
QAccessibleInterface *accessibleLog(const QString &className, QObject *object)
{
    if (className == QLatin1String(LogView::staticMetaObject.className()) && object && object->isWidgetType())
        return new LogViewAccessible(static_cast<LogView *>(object));
    return nullptr;
}

} // namespace

// The store is shared because adder() and wireAdder() hand out functions that may outlive the
// view.
LogView::LogView(QWidget *parent) : QAbstractScrollArea(parent), m_store(std::make_shared<LineStore>())
{
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    // The scroll bar counts in lines, not pixels, so a single step is one line.
    verticalScrollBar()->setSingleStep(1);
    // Scrolling away from the bottom stops the view from following new lines, and coming back to
    // the bottom, by whatever means, starts it again.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { m_follow = value >= verticalScrollBar()->maximum(); });
    // Screen readers see the log as a list of its lines.
    static const bool accessible = (QAccessible::installFactory(accessibleLog), true);
    Q_UNUSED(accessible);

    // Single shots: scheduleRefresh() and announceAddedLines() start these again when there is
    // more to do.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &LogView::refresh);
    m_announceTimer.setSingleShot(true);
    connect(&m_announceTimer, &QTimer::timeout, this, &LogView::announceAddedLines);
    // Repeats 25 times a second while the mouse is held outside the viewport, since a pointer that
    // rests there sends no move events.
    m_dragTimer.setInterval(40);
    connect(&m_dragTimer, &QTimer::timeout, this, &LogView::dragScroll);

    // A replaceable function that takes the parent and the start folder; saveAs() reads an empty
    // result as cancelled.
    saveDialog = [](QWidget *parent, const QString &startFolder) {
        QFileDialog dialog(parent, QStringLiteral("다른 이름으로 저장"), startFolder,
                           QStringLiteral("텍스트 파일 (*.txt *.log);;모든 파일 (*)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // So the question whether to replace a file asks about the name that is written.
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
    };

    m_findBar = new LogFindBar(this);
    m_findBar->hide();
    // An empty search text is no failed search, so the bar shows it as found without calling
    // find().
    connect(m_findBar, &LogFindBar::findRequested, this, [this](const QString &text, bool backward) {
        m_findBar->setFound(text.isEmpty() || find(text, backward));
    });
    connect(m_findBar, &LogFindBar::closeRequested, this, [this] {
        m_findBar->hide();
        // Gives back the strip that layoutFindBar() took from the viewport.
        setViewportMargins(0, 0, 0, 0);
        setFocus(Qt::OtherFocusReason);
    });

    // The appending threads post one wake-up, and no more until the view has taken it.
    m_store->setWakeUp(
        [this] { QMetaObject::invokeMethod(this, &LogView::scheduleRefresh, Qt::QueuedConnection); });
    // scheduleRefresh() reads the elapsed time before any refresh has run, so the timer must
    // already be going.
    m_sinceRefresh.start();
    updateScrollBars();
}

// The store may live on in functions from adder() and take more lines, so its link to this view
// has to be cut here. Wake-ups queued earlier are dropped by Qt together with their receiver.
LogView::~LogView()
{
    // Held while an appending thread posts to this view, so none can post once this returns.
    m_store->setWakeUp({});
}

void LogView::appendLine(const QString &text)
{
    m_store->append(text);
}

// Captures the store and not the view, so the function can be called from any thread and after the
// view is gone.
std::function<void(const QString &)> LogView::adder() const
{
    return [store = m_store](const QString &text) { store->append(text); };
}

// Like adder(), but for a whole batch of wire lines, which the store takes under one lock and with
// one time.
wire::LineSink LogView::wireAdder() const
{
    return [store = m_store](const QByteArray &prefix, const std::vector<QByteArrayView> &lines) {
        store->appendWire(prefix, lines);
    };
}

// Returns the stored text without times, even while they are shown. The count is read once, so
// lines added meanwhile are left out; 40000 lines are read as 16384, 16384 and 7232.
QString LogView::toPlainText() const
{
    QString text;
    const qint64 count = m_store->count();
    for (qint64 first = 0; first < count; first += Batch) {
        for (const LineStore::Line &line : m_store->lines(first, std::min(Batch, count - first))) {
            text += line.text;
            text += u'\n';
        }
    }
    text.chop(1); // no line end after the last line
    return text;
}

// Asks the store, so it can be ahead of what the scroll bar and the painting know.
int LogView::lineCount() const
{
    return int(std::min<qint64>(m_store->count(), INT_MAX));
}

QString LogView::line(int index) const
{
    return m_store->text(index);
}

QString LogView::shownLine(qint64 index) const
{
    return shownText(m_store->line(index));
}

// The time is put in front on reading and is not part of the stored text, which is why switching
// times on or off moves every column.
QString LogView::shownText(const LineStore::Line &line) const
{
    return m_showTimes ? timePrefix(line.time) + line.text : line.text;
}

// Formats the whole second once and keeps it for the lines that follow; the cache is per thread,
// so no lock is needed. Eight characters of time, the dot, three digits and the space make 13, and
// TimePrefixLength has to match, since columns are shifted by it.
QString LogView::timePrefix(qint64 msecsSinceEpoch)
{
    // Lines come in order, so most share the second of the one before.
    thread_local qint64 cachedSecond = LLONG_MIN;
    thread_local QString cachedText;
    // Rounds down for times before the epoch too, so the milliseconds stay within 0 to 999: -1
    // gives second -1 and 999 ms, -1000 gives second -1 and 0 ms.
    const qint64 second = msecsSinceEpoch >= 0 ? msecsSinceEpoch / 1000 : -((-msecsSinceEpoch + 999) / 1000);
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("HH:mm:ss"));
    }
    const int ms = int(msecsSinceEpoch - second * 1000);
    QString text;
    text.reserve(TimePrefixLength);
    text += cachedText;
    text += u'.';
    // Three digits with leading zeros, so the prefix keeps its length: 45 ms becomes "045".
    text += QChar(u'0' + ms / 100);
    text += QChar(u'0' + ms / 10 % 10);
    text += QChar(u'0' + ms % 10);
    text += u' ';
    return text;
}

// In this mode fitted() shortens long lines instead of letting them scroll sideways, so the
// horizontal bar goes and updateScrollBars() sets its range to 0.
void LogView::setFitToWidth(bool fit)
{
    m_fit = fit;
    setHorizontalScrollBarPolicy(fit ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    updateScrollBars();
    viewport()->update();
}

int LogView::textArea() const
{
    return std::max(1, viewport()->width() - 2 * TextMargin);
}

// Shortens a line in steps, each tried only when the one before was not enough. "a · 1.3 s · 9
// MB/s (중단)" first sets " (중단)" aside, then loses " · 9 MB/s", then " · 1.3 s", and ends as "a …
// (중단)"; if that is still too wide, the first part is elided.
QString LogView::fitted(const QString &shown) const
{
    if (!m_fit || textWidth(shown, int(shown.size())) <= textArea())
        return shown;
    // What comes first matters most (who, what, how much); the figures after it (" · 1.3 s · 9 MB/s") go
    // first, and a closing mark in brackets (" (중단)") stays.
    const QFontMetrics metrics = fontMetrics();
    const int area = textArea();
    QString body = shown;
    QString mark;
    if (body.endsWith(u')')) {
        const qsizetype open = body.lastIndexOf(QStringLiteral(" ("));
        // A bracket at the very start would leave nothing in front of the mark, so such a line has
        // none.
        if (open > 0) {
            mark = body.mid(open);
            body.truncate(open);
        }
    }
    const QString separator = QStringLiteral(" · ");
    const QString more = QStringLiteral(" …");
    bool dropped = false;
    // Once a part is gone the " …" is measured as well, so adding it after the loop can't make the
    // line too wide again.
    while (metrics.horizontalAdvance(body + (dropped ? more : QString()) + mark) > area) {
        const qsizetype last = body.lastIndexOf(separator);
        // No separator with text before it is left; the body is still too wide and is elided
        // below.
        if (last <= 0)
            break;
        body.truncate(last);
        dropped = true;
    }
    if (dropped)
        body += more;
    if (metrics.horizontalAdvance(body + mark) <= area)
        return body + mark;
    // A mark that would leave the first part less than half the width is no closing mark but the
    // line's own words: the line is shortened at its end like any other.
    const int markWidth = metrics.horizontalAdvance(mark);
    // With an area of 200 pixels a mark of 120 is over the half, so the untouched line is elided
    // as a whole.
    if (markWidth > area / 2)
        return metrics.elidedText(shown, Qt::ElideRight, area);
    return metrics.elidedText(body, Qt::ElideRight, std::max(1, area - markWidth)) + mark;
}

// Cuts and fits in the same order as paintEvent(), so the result is the text that is drawn.
QString LogView::displayedLine(qint64 index) const
{
    QString shown = shownLine(index);
    if (shown.size() > MaxShownChars)
        shown.truncate(MaxShownChars);
    return fitted(shown);
}

void LogView::setShowTimes(bool show)
{
    if (show == m_showTimes)
        return;
    // The selection keeps to the same characters.
    const int shift = show ? TimePrefixLength : -TimePrefixLength;
    // A line of -1 means no position. A column near INT_MAX stands for the end of the line, as
    // selectAll() sets it, and must neither move nor overflow. With a prefix of 13, column 5
    // becomes 18 when times are switched on, and column 5 becomes 0 when they are switched off.
    for (Position *p : {&m_anchor, &m_cursor})
        if (p->line >= 0)
            p->column = p->column >= INT_MAX - TimePrefixLength ? p->column : std::max(0, p->column + shift);
    m_showTimes = show;
    // The widths seen so far were measured with the other prefix; painting collects them anew.
    m_maxWidth = 0;
    updateScrollBars();
    viewport()->update();
    Q_EMIT showTimesChanged(show);
}

bool LogView::hasSelection() const
{
    // Equal ends are a plain caret from a click, which is no selection.
    return m_anchor.line >= 0 && m_anchor != m_cursor;
}

// Takes the positions as they are: columns may lie past the end of their line, and whoever reads
// the selection cuts them to its length.
void LogView::setSelection(Position anchor, Position cursor)
{
    m_anchor = anchor;
    m_cursor = cursor;
    viewport()->update();
}

// The anchor stays where the selection began and the cursor moves, so either one can come first.
LogView::Position LogView::selectionStart() const
{
    return std::min(m_anchor, m_cursor);
}

LogView::Position LogView::selectionEnd() const
{
    return std::max(m_anchor, m_cursor);
}

// Works on the lines as shown, so copied text has the times when they are visible, but it is the
// full text even where the view draws a line shortened.
QString LogView::selectedText() const
{
    if (!hasSelection())
        return {};
    const Position start = selectionStart();
    const Position end = selectionEnd();
    QString text;
    for (qint64 first = start.line; first <= end.line; first += Batch) {
        qint64 index = first;
        for (const LineStore::Line &line : m_store->lines(first, std::min(Batch, end.line + 1 - first))) {
            const QString shown = shownText(line);
            // Only the first and the last line are cut, both limited to their real length because
            // columns may be INT_MAX or stale.
            const int from = index == start.line ? std::min<int>(start.column, int(shown.size())) : 0;
            const int to =
                index == end.line ? std::min<int>(end.column, int(shown.size())) : int(shown.size());
            // The break goes before each line but the first, so the text doesn't end in one.
            if (index > start.line)
                text += u'\n';
            text += QStringView(shown).mid(from, std::max(0, to - from));
            ++index;
        }
    }
    return text;
}

void LogView::selectAll()
{
    const qint64 count = m_store->count();
    if (count == 0)
        return;
    // INT_MAX reaches the end of the last line without reading it. Lines added later are not part
    // of the selection.
    setSelection({0, 0}, {count - 1, INT_MAX});
}

void LogView::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

// Looks through the stored text, ignoring case and leaving the times out, from the current
// position round the whole log and back to it. A match becomes the selection, which is also where
// the next call goes on from.
bool LogView::find(const QString &text, bool backward)
{
    const qint64 count = m_store->count();
    if (text.isEmpty() || count == 0)
        return false;
    // Where to start: the selection (a previous match), else the lines on screen.
    Position from;
    // Forward goes on after the last match and backward before it, so repeating the search doesn't
    // find the same one again.
    if (hasSelection())
        from = backward ? selectionStart() : selectionEnd();
    else if (m_cursor.line >= 0 && m_cursor.line < count)
        from = m_cursor;
    else
        from = backward ? Position{std::min(count - 1, firstVisibleLine() + visibleLines()), INT_MAX}
                        : Position{std::min(count - 1, firstVisibleLine()), 0};
    const int prefix = prefixLength();
    // From shown columns to stored ones: with a prefix of 13, column 18 becomes 5, and a column
    // inside the prefix becomes 0.
    const int startColumn = std::max(0, from.column == INT_MAX ? INT_MAX : from.column - prefix);

    // The start line is looked at twice: after the start column first, before it once wrapped round.
    auto match = [&](const QString &line, qint64 step, qint64 index) -> qsizetype {
        Q_UNUSED(index);
        const bool first = step == 0;
        if (!backward) {
            if (first)
                return line.indexOf(text, std::min<qsizetype>(startColumn, line.size() + 1),
                                    Qt::CaseInsensitive);
            return line.indexOf(text, 0, Qt::CaseInsensitive);
        }
        if (first) {
            // Nothing can begin before column 0, and the -1 computed below would tell
            // lastIndexOf() to search from the end of the line.
            if (startColumn == 0)
                return -1;
            // The position given is the last one where a match may begin: with start column 10
            // that is 9, so the match just found is passed over.
            const qsizetype at = line.lastIndexOf(text, std::min<qsizetype>(startColumn, line.size()) - 1,
                                                  Qt::CaseInsensitive);
            return at;
        }
        return line.lastIndexOf(text, -1, Qt::CaseInsensitive);
    };

    // Steps 0..count: step 0 is the start line itself, step count the start line again.
    qint64 step = 0;
    while (step <= count) {
        // The lines of this batch, in the order they are searched.
        const qint64 batch = std::min(Batch, count + 1 - step);
        qint64 firstIndex, firstLine;
        if (!backward) {
            firstIndex = (from.line + step) % count;
            firstLine = firstIndex;
        } else {
            firstIndex = ((from.line - step) % count + count) % count;
            firstLine = std::max<qint64>(0, firstIndex - batch + 1);
        }
        const qint64 n = backward ? firstIndex - firstLine + 1 : std::min(batch, count - firstIndex);
        const std::vector<LineStore::Line> lines = m_store->lines(firstLine, n);
        for (qint64 k = 0; k < n && step <= count; ++k, ++step) {
            const qint64 index = backward ? firstIndex - k : firstIndex + k;
            // Lines are never removed from the store, so a range within count comes back complete
            // and this index is within it.
            const LineStore::Line &line = lines[size_t(index - firstLine)];
            const qsizetype at = match(line.text, step, index);
            if (at >= 0) {
                const int column = prefix + int(at);
                setSelection({index, column}, {index, column + int(text.size())});
                // The end is brought into view first and the start second, so the start wins when
                // the match is wider than the view.
                ensureVisible({index, column + int(text.size())});
                ensureVisible({index, column});
                return true;
            }
        }
    }
    return false;
}

void LogView::showFindBar()
{
    if (!m_findBar->isVisible()) {
        // Has to come before the layout, which does nothing for a hidden bar.
        m_findBar->show();
        layoutFindBar();
    }
    // A selection within one line becomes the text to look for, cut to 200 characters; one over
    // several lines could never match, as lines are searched one by one.
    if (hasSelection() && selectionStart().line == selectionEnd().line)
        m_findBar->edit()->setText(selectedText().mid(0, 200));
    m_findBar->edit()->selectAll();
    m_findBar->setFocus(Qt::ShortcutFocusReason);
}

// A cancelled dialog changes nothing. Errors from saveTo() pass through to the caller as
// exceptions.
void LogView::saveAs()
{
    const QString start = m_lastSaveFolder.isEmpty() ? QDir::homePath() : m_lastSaveFolder;
    QString path = saveDialog ? saveDialog(this, start) : QString();
    if (path.isEmpty())
        return;
    // A log is text: a name typed without a suffix gets the one that opens it as such.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".txt");
    // Saved first: when this throws, the folder is not remembered.
    saveTo(path);
    setLastSaveFolder(QFileInfo(path).absolutePath());
}

// Writes through QSaveFile, which puts the new content in place on commit(), so a throw before
// that leaves an existing file as it was. Unlike toPlainText(), it writes the times when they are
// shown and ends the last line with a line end.
void LogView::saveTo(const QString &path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    const qint64 count = m_store->count();
    for (qint64 first = 0; first < count; first += Batch) {
        // One text per batch, so saving a long log doesn't hold all of it in memory.
        QString text;
        for (const LineStore::Line &line : m_store->lines(first, std::min(Batch, count - first))) {
            if (m_showTimes)
                text += timePrefix(line.time);
            text += line.text;
            text += u'\n';
        }
        const QByteArray bytes = text.toUtf8();
        if (file.write(bytes) != bytes.size())
            throw std::runtime_error(file.errorString().toStdString());
    }
    if (!file.commit())
        throw std::runtime_error(file.errorString().toStdString());
}

void LogView::setLastSaveFolder(const QString &folder)
{
    if (folder == m_lastSaveFolder)
        return;
    m_lastSaveFolder = folder;
    Q_EMIT saveFolderChanged(folder);
}

qint64 LogView::firstVisibleLine() const
{
    return verticalScrollBar()->value();
}

int LogView::visibleLines() const
{
    // Whole rows only, but at least one, so paging still moves in a very low window.
    return std::max(1, viewport()->height() / lineHeight());
}

// The menu is a child of the view and reflects the state at this moment, such as whether there is
// something to copy; the caller shows it and sees to its deletion.
QMenu *LogView::createContextMenu()
{
    auto *menu = new QMenu(this);
    QAction *copyAction = menu->addAction(QStringLiteral("복사"), this, &LogView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    QAction *selectAllAction = menu->addAction(QStringLiteral("모두 선택"), this, &LogView::selectAll);
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    menu->addSeparator();
    QAction *findAction = menu->addAction(QStringLiteral("찾기…"), this, &LogView::showFindBar);
    findAction->setShortcut(QKeySequence::Find);
    menu->addAction(QStringLiteral("다른 이름으로 저장…"), this,
                    [this] { ErrorReport::guarded(this, [this] { saveAs(); }); });
    menu->addSeparator();
    QAction *timesAction = menu->addAction(QStringLiteral("시간 표시"));
    timesAction->setCheckable(true);
    // Set before the connection is made, so filling in the mark doesn't call setShowTimes().
    timesAction->setChecked(m_showTimes);
    connect(timesAction, &QAction::toggled, this, &LogView::setShowTimes);
    for (QAction *action : menu->actions()) {
        action->setShortcutVisibleInContextMenu(true);
        // Shown only: the keys are the view's own (keyPressEvent), and work without the menu.
        action->setShortcutContext(Qt::WidgetShortcut);
    }
    return menu;
}

bool LogView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // These keys belong to the view while it has the focus, whatever the window binds them to.
        auto *key = static_cast<QKeyEvent *>(event);
        // Accepting the override makes Qt send the key on as an ordinary press, which
        // keyPressEvent() handles. Escape is claimed just while the find bar is open, so otherwise
        // it stays with the window.
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::Find) || key->key() == Qt::Key_F3 ||
            (key->key() == Qt::Key_Escape && m_findBar->isVisible())) {
            event->accept();
            return true;
        }
    }
    if (event->type() == QEvent::ToolTip && m_fit) {
        // The whole of a line that is shown shortened.
        auto *help = static_cast<QHelpEvent *>(event);
        // The position counts from the widget's corner, while rows count from the viewport's.
        const QPoint at = viewport()->mapFrom(this, help->pos());
        const qint64 line = firstVisibleLine() + at.y() / lineHeight();
        if (at.y() >= 0 && line < m_count) {
            const QString shown = shownLine(line);
            if (fitted(shown) != shown) {
                QToolTip::showText(help->globalPos(), shown, this);
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void LogView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const QPalette &pal = palette();
    const int height = lineHeight();
    const int ascent = fontMetrics().ascent();
    // Scrolling right moves the start of the text out to the left, so this turns negative.
    const int x0 = TextMargin - horizontalScrollBar()->value();
    const qint64 first = firstVisibleLine();
    // One more than the whole rows, for the one cut off at the bottom: 100 pixels with rows of 16
    // give 6 + 1.
    const qint64 rows = viewport()->height() / height + 1;
    // Limited by m_count and not the live count, so the rows agree with the scroll range until
    // refresh() moves both.
    const std::vector<LineStore::Line> lines = m_store->lines(first, std::min(rows, m_count - first));
    const bool selected = hasSelection();
    const Position start = selectionStart();
    const Position end = selectionEnd();
    // Focus in the find bar counts as the log's own, so a match found from there shows in the
    // active colour.
    const QColor highlight = pal.color(
        hasFocus() || m_findBar->hasFocus() ? QPalette::Active : QPalette::Inactive, QPalette::Highlight);
    const QColor highlightedText =
        pal.color(hasFocus() || m_findBar->hasFocus() ? QPalette::Active : QPalette::Inactive,
                  QPalette::HighlightedText);
    int widest = m_maxWidth;
    for (size_t i = 0; i < lines.size(); ++i) {
        const qint64 index = first + qint64(i);
        const int y = int(i) * height;
        QString shown = shownText(lines[i]);
        if (shown.size() > MaxShownChars)
            shown.truncate(MaxShownChars);
        const int width = textWidth(shown, int(shown.size()));
        // The log's width is learned from the lines that get painted, which saves measuring all of
        // it; the horizontal range grows as wider lines come into view.
        widest = std::max(widest, std::min(width, MaxMeasuredWidth));
        const QString drawn = fitted(shown);
        // Columns of a shortened line are no places on screen: it shows selected as a whole.
        const bool whole = drawn != shown;
        shown = drawn;
        painter.setPen(pal.color(QPalette::Text));
        painter.drawText(x0, y + ascent, shown);
        if (selected && index >= start.line && index <= end.line) {
            const int shownWidth = whole ? textWidth(shown, int(shown.size())) : width;
            const int from = index == start.line && !whole ? textWidth(shown, start.column) : 0;
            // A selection that goes on to the next line shows past the end of this one.
            const int to = index == end.line && !whole ? textWidth(shown, end.column)
                                                       : shownWidth + fontMetrics().averageCharWidth();
            const QRect rect(x0 + from, y, to - from, height);
            painter.fillRect(rect, highlight);
            painter.save();
            // The line is drawn a second time from the same x in the highlight's text colour,
            // clipped to the selected part, so the letters stay in place.
            painter.setClipRect(rect);
            painter.setPen(highlightedText);
            painter.drawText(x0, y + ascent, shown);
            painter.restore();
        }
    }
    if (widest > m_maxWidth) {
        m_maxWidth = widest;
        // Queued, because changing the scroll bars can lay out the viewport again, which must not
        // happen while it is being painted.
        QMetaObject::invokeMethod(this, &LogView::updateScrollBars, Qt::QueuedConnection);
    }
}

// The find bar's strip changes the viewport's height, so it is laid out before the scroll ranges
// are computed from that height.
void LogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    layoutFindBar();
    updateScrollBars();
}

// Tries the view's own commands first, then Shift with a movement key, which changes the
// selection, and last the plain movement keys, which scroll and leave the selection alone.
void LogView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Find)) {
        showFindBar();
        return;
    }
    if (event->key() == Qt::Key_F3) {
        const QString text = m_findBar->text();
        if (text.isEmpty())
            showFindBar();
        else
            m_findBar->setFound(find(text, event->modifiers().testFlag(Qt::ShiftModifier)));
        return;
    }
    if (event->key() == Qt::Key_Escape && m_findBar->isVisible()) {
        // Goes through the bar's signal, so Escape closes it by the same steps as its close
        // button.
        Q_EMIT m_findBar->closeRequested();
        return;
    }

    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    const bool control = event->modifiers().testFlag(Qt::ControlModifier);
    const qint64 count = m_store->count();
    if (shift && count > 0) {
        // Shift and a key move the selection's free end.
        if (m_cursor.line < 0 || m_cursor.line >= count || m_anchor.line < 0) {
            // Nothing clicked yet: start at the top line on screen.
            m_cursor = {std::min(count - 1, firstVisibleLine()), 0};
            m_anchor = m_cursor;
        }
        Position cursor = m_cursor;
        const int page = visibleLines();
        switch (event->key()) {
        case Qt::Key_Up:
            // The column is kept as it is, so passing over a short line doesn't lose the place in
            // the longer ones.
            cursor.line = std::max<qint64>(0, cursor.line - 1);
            break;
        case Qt::Key_Down:
            cursor.line = std::min(count - 1, cursor.line + 1);
            break;
        case Qt::Key_PageUp:
            cursor.line = std::max<qint64>(0, cursor.line - page);
            break;
        case Qt::Key_PageDown:
            cursor.line = std::min(count - 1, cursor.line + page);
            break;
        case Qt::Key_Left:
            // The column may lie past the end, so it is cut to the line first: from INT_MAX in a
            // line of 40 characters, Left goes to 39.
            cursor.column = std::max(0, std::min<int>(cursor.column, int(shownLine(cursor.line).size())) - 1);
            break;
        case Qt::Key_Right:
            cursor.column = std::min<int>(int(shownLine(cursor.line).size()), cursor.column + 1);
            break;
        case Qt::Key_Home:
            cursor = control ? Position{0, 0} : Position{cursor.line, 0};
            break;
        case Qt::Key_End:
            cursor = control ? Position{count - 1, int(shownLine(count - 1).size())}
                             : Position{cursor.line, int(shownLine(cursor.line).size())};
            break;
        default:
            QAbstractScrollArea::keyPressEvent(event);
            return;
        }
        moveCursor(cursor, true);
        return;
    }

    QScrollBar *vertical = verticalScrollBar();
    QScrollBar *horizontal = horizontalScrollBar();
    switch (event->key()) {
    case Qt::Key_Up:
        // Going through the scroll bar's actions keeps the value in range and lets valueChanged
        // decide whether the view still follows new lines.
        vertical->triggerAction(QAbstractSlider::SliderSingleStepSub);
        break;
    case Qt::Key_Down:
        vertical->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Qt::Key_PageUp:
        vertical->triggerAction(QAbstractSlider::SliderPageStepSub);
        break;
    case Qt::Key_PageDown:
        vertical->triggerAction(QAbstractSlider::SliderPageStepAdd);
        break;
    case Qt::Key_Left:
        horizontal->triggerAction(QAbstractSlider::SliderSingleStepSub);
        break;
    case Qt::Key_Right:
        horizontal->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Qt::Key_Home:
        if (control)
            vertical->triggerAction(QAbstractSlider::SliderToMinimum);
        horizontal->triggerAction(QAbstractSlider::SliderToMinimum);
        break;
    case Qt::Key_End:
        if (control)
            vertical->triggerAction(QAbstractSlider::SliderToMaximum);
        else
            horizontal->triggerAction(QAbstractSlider::SliderToMaximum);
        break;
    default:
        // Tab and the rest go on (Tab moves the focus).
        event->ignore();
        return;
    }
}

void LogView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const Position at = positionAt(event->position().toPoint());
    // An empty log has no position to click on.
    if (at.line < 0)
        return;
    if (event->modifiers().testFlag(Qt::ShiftModifier) && m_anchor.line >= 0)
        setSelection(m_anchor, at);
    else
        setSelection(at, at);
    // Set just after a press that hit a line; mouseMoveEvent() ignores moves without it.
    m_dragging = true;
    m_dragPoint = event->position().toPoint();
}

void LogView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging || !(event->buttons() & Qt::LeftButton))
        return;
    m_dragPoint = event->position().toPoint();
    const Position at = positionAt(m_dragPoint);
    // Compared first, as most small moves stay on the same character and need no repaint.
    if (at.line >= 0 && at != m_cursor)
        setSelection(m_anchor, at);
    // Past the top or the bottom the view scrolls on its own while the button is held.
    const bool outside = m_dragPoint.y() < 0 || m_dragPoint.y() >= viewport()->height();
    // A running timer is left alone; starting it again at every move would keep putting off its
    // next tick.
    if (outside && !m_dragTimer.isActive())
        m_dragTimer.start();
    else if (!outside)
        m_dragTimer.stop();
}

void LogView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    m_dragTimer.stop();
    QClipboard *clipboard = QGuiApplication::clipboard();
    // On platforms with a separate selection clipboard, such as X11, selecting is enough to paste
    // with the middle button.
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void LogView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const Position at = positionAt(event->position().toPoint());
    if (at.line < 0)
        return;
    const QString shown = shownLine(at.line);
    int from = std::min<int>(at.column, int(shown.size()));
    int to = from;
    // Grows both ways from the caret: in "foo_bar baz" column 5 gives 0 to 7, and so does column
    // 7, right after the word.
    while (from > 0 && isWordChar(shown[from - 1]))
        --from;
    while (to < shown.size() && isWordChar(shown[to]))
        ++to;
    if (from == to && to < shown.size())
        ++to; // a lone mark is a word of its own
    setSelection({at.line, from}, {at.line, to});
}

void LogView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createContextMenu();
    // popup() returns at once, so the menu has to delete itself; otherwise each one would stay as
    // a child until the view goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void LogView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Widths measured in the old font mean nothing now; the next painting measures again.
        m_maxWidth = 0;
        updateScrollBars();
        viewport()->update();
    }
}

void LogView::scrollContentsBy(int, int)
{
    viewport()->update();
}

// Runs on the GUI thread for a wake-up from the store. Refreshes start at least FrameMs apart: 10
// ms after the last one the timer waits FrameMs - 10, and after a longer pause it fires at once.
void LogView::scheduleRefresh()
{
    if (m_refreshTimer.isActive())
        return;
    m_refreshTimer.start(int(std::max<qint64>(0, FrameMs - m_sinceRefresh.elapsed())));
}

void LogView::refresh()
{
    m_sinceRefresh.start();
    // Before the count is read: a line added in between then sends a new wake-up, whereas the
    // other way round it could stay unseen until something else came.
    m_store->wakeTaken();
    const qint64 count = m_store->count();
    // The lines behind this wake-up may have been taken in by an earlier refresh, such as the one
    // ensureVisible() makes.
    if (count == m_count)
        return;
    m_count = count;
    updateScrollBars();
    viewport()->update();
    announceAddedLines();
}

// Tells screen readers about new lines, at most once per AnnounceGapMs. Lines that come sooner
// wait for the timer and are announced together.
void LogView::announceAddedLines()
{
    if (m_announced >= m_count)
        return;
    QAccessibleInterface *log = QAccessible::isActive() ? QAccessible::queryAccessibleInterface(this) : nullptr;
    if (!log) {
        // Nobody listens: the lines are there to be read as the list's items.
        m_announced = m_count;
        return;
    }
    if (m_sinceAnnounce.isValid() && m_sinceAnnounce.elapsed() < AnnounceGapMs) {
        if (!m_announceTimer.isActive())
            m_announceTimer.start(int(AnnounceGapMs - m_sinceAnnounce.elapsed()));
        return;
    }
    // Of a long burst just the latest AnnouncedLines are announced; the earlier ones count as done
    // and can still be read as items.
    m_sinceAnnounce.start();
    // Each new line is a child of the list; its name is the line as shown.
    for (qint64 line = std::max(m_announced, m_count - AnnouncedLines); line < m_count && line < INT_MAX; ++line)
        if (QAccessibleInterface *item = log->child(int(line))) {
            QAccessibleEvent added(item, QAccessible::ObjectCreated);
            QAccessible::updateAccessibility(&added);
        }
    m_announced = m_count;
}

void LogView::updateScrollBars()
{
    // Remembered first, because setRange() can move the value, and the valueChanged handler then
    // overwrites m_follow.
    const bool follow = m_follow;
    QScrollBar *vertical = verticalScrollBar();
    const int page = visibleLines();
    vertical->setPageStep(page);
    // The largest value puts the last line on the bottom row: 100 lines with 20 to a page give 80,
    // which shows 80 to 99.
    vertical->setRange(0, int(std::min<qint64>(INT_MAX, std::max<qint64>(0, m_count - page))));
    if (follow)
        vertical->setValue(vertical->maximum());
    // Also covers the case where nothing changed the value: a log that fits on one page has 0 as
    // value and maximum, so it follows.
    m_follow = vertical->value() >= vertical->maximum();

    QScrollBar *horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    horizontal->setPageStep(width);
    horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
    horizontal->setRange(0, m_fit ? 0 : std::max(0, m_maxWidth + 2 * TextMargin - width));
}

void LogView::layoutFindBar()
{
    if (!m_findBar->isVisible())
        return;
    const int barHeight = m_findBar->sizeHint().height();
    setViewportMargins(0, 0, 0, barHeight);
    // Read after the margins are set, so it is the shrunken viewport; the bar goes right below its
    // last pixel row.
    const QRect area = viewport()->geometry();
    m_findBar->setGeometry(area.left(), area.bottom() + 1, area.width(), barHeight);
}

int LogView::lineHeight() const
{
    // Never 0, since rows are found by dividing by it.
    return std::max(1, fontMetrics().lineSpacing());
}

int LogView::textWidth(const QString &shown, int columns) const
{
    // Accepts any column, INT_MAX included. The limit of MaxShownChars keeps a huge line cheap to
    // measure and agrees with what is drawn.
    columns = std::clamp<int>(columns, 0, int(std::min<qsizetype>(shown.size(), MaxShownChars)));
    return fontMetrics().horizontalAdvance(shown, columns);
}

LogView::Position LogView::positionAt(const QPoint &point) const
{
    if (m_count == 0)
        return {};
    // Division rounds toward zero, so -5 / 16 would be row 0; the -1 makes a point above the
    // viewport the line before the top one, which is what dragging upward needs.
    const qint64 line = std::clamp<qint64>(
        firstVisibleLine() + (point.y() < 0 ? -1 : point.y() / lineHeight()), 0, m_count - 1);
    const QString shown = shownLine(line);
    const int x = point.x() - TextMargin + horizontalScrollBar()->value();
    // The first column whose middle lies right of x.
    int low = 0;
    int high = int(std::min<qsizetype>(shown.size(), MaxShownChars));
    // A binary search, so a long line takes few measurements. With characters 10 pixels wide and x
    // = 17, the middles are 5, 15 and 25; the first not left of x is the third, so the column is
    // 2.
    while (low < high) {
        const int mid = (low + high) / 2;
        const int middle = (textWidth(shown, mid) + textWidth(shown, mid + 1)) / 2;
        if (middle < x)
            low = mid + 1;
        else
            high = mid;
    }
    return {line, low};
}

// While extending, the anchor stays and the selection can shrink and turn round past it; the view
// scrolls to the end that moves.
void LogView::moveCursor(Position cursor, bool extend)
{
    const Position anchor =
        extend && m_anchor.line >= 0 ? m_anchor : (m_cursor.line >= 0 ? m_cursor : cursor);
    setSelection(anchor, cursor);
    ensureVisible(cursor);
}

void LogView::ensureVisible(Position position)
{
    // Searching and Shift selection go by the store's live count, so the line may lie beyond the
    // present scroll range, which would cut the value set below.
    if (position.line >= m_count) {
        // Lines the view hasn't taken in yet: take them in now.
        refresh();
    }
    QScrollBar *vertical = verticalScrollBar();
    const int page = visibleLines();
    if (position.line < vertical->value())
        vertical->setValue(int(std::max<qint64>(0, position.line - (page - 1) / 2)));
    else if (position.line >= vertical->value() + page)
        vertical->setValue(int(std::min<qint64>(INT_MAX, position.line - page / 2)));

    const QString shown = shownLine(position.line);
    const int x = textWidth(shown, position.column);
    // This line may not have been painted yet, so the range may not reach x; it has to grow before
    // the value is set.
    if (x > m_maxWidth) {
        m_maxWidth = std::min(MaxMeasuredWidth, textWidth(shown, int(shown.size())));
        updateScrollBars();
    }
    QScrollBar *horizontal = horizontalScrollBar();
    const int width = viewport()->width() - 2 * TextMargin;
    // Leaves some text around the place: going left x lands a quarter of the width in, going right
    // three quarters, so x = 1000 with a width of 400 scrolls to 700.
    if (x < horizontal->value())
        horizontal->setValue(std::max(0, x - width / 4));
    else if (x > horizontal->value() + width)
        horizontal->setValue(x - width * 3 / 4);
}

void LogView::dragScroll()
{
    const int height = viewport()->height();
    const int y = m_dragPoint.y();
    // The further out the pointer, the faster it scrolls: with rows of 16 pixels, 40 above the top
    // gives -3 lines per tick, and 10 below the bottom gives 1.
    const int lines = y < 0 ? -(1 + -y / lineHeight()) : (y >= height ? 1 + (y - height) / lineHeight() : 0);
    if (lines == 0) {
        m_dragTimer.stop();
        return;
    }
    QScrollBar *vertical = verticalScrollBar();
    vertical->setValue(vertical->value() + lines);
    // The pointer hasn't moved but the text under it has, so the selection is extended to the line
    // now at the edge.
    const Position at = positionAt(m_dragPoint);
    if (at.line >= 0)
        setSelection(m_anchor, at);
}

} // namespace tolvane
