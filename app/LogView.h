#pragma once

#include "app/LineStore.h"
#include "protocol/WireText.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>

class QMenu;

namespace tolvane {

class LogFindBar;

// A log memo that costs the same per line however long the log: the lines live in a LineStore, and the
// view draws only those on screen, all one height. Other threads append to store() directly; the view
// hears of new lines at most once a frame and follows the end while the user is at it.
//
// What people do with a log: scroll bars, wheel and keys (Up/Down/PgUp/PgDn, Home/End across, Ctrl+Home
// and Ctrl+End to the top and the bottom), selection with the mouse, Shift+click and Shift+keys, Ctrl+A,
// Ctrl+C, Ctrl+F with F3 / Shift+F3, and a context menu with copy, select all, find, save as and the
// time each line was added.
class LogView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    // A position in the text as shown (so with the time in front when times show).
    struct Position
    {
        qint64 line = -1;
        int column = 0;
        friend auto operator<=>(const Position &, const Position &) = default;
    };

    // How long a frame lasts: the view takes in new lines at most this often.
    static constexpr int FrameMs = 16;
    // Screen readers are told of added lines at most this often, and of at most AnnouncedLines of them at
    // a time (the latest): a flood would drown the reader.
    static constexpr int AnnounceGapMs = 500;
    static constexpr int AnnouncedLines = 3;
    // Lines wider than this are cut off on screen (copy and save keep them whole).
    static constexpr int MaxShownChars = 4096;
    static constexpr int MaxMeasuredWidth = 20000;

    explicit LogView(QWidget *parent = nullptr);
    ~LogView() override;

    // Adds a line (this thread; other threads use store()).
    void appendLine(const QString &text);
    LineStore &store() { return *m_store; }
    // A function that adds a line from any thread; it keeps the store alive.
    std::function<void(const QString &)> adder() const;
    // The same for lines as they came from the wire.
    wire::LineSink wireAdder() const;

    // All lines (without times) joined by '\n'.
    QString toPlainText() const;
    int lineCount() const;
    QString line(int index) const;
    // A line as shown: with its time in front when times show.
    QString shownLine(qint64 index) const;
    // "HH:MM:SS.mmm " of a time in ms since the epoch, local time.
    static QString timePrefix(qint64 msecsSinceEpoch);
    static constexpr int TimePrefixLength = 13;

    // Lines wider than the view are shown shortened to fit it, with "…" where text was left out, and in
    // full in the tooltip over them; copy and save keep them whole. No sideways scrolling then.
    void setFitToWidth(bool fit);
    // A line as it is drawn: shortened when it doesn't fit and the view fits lines to its width.
    QString displayedLine(qint64 index) const;

    bool showTimes() const { return m_showTimes; }
    void setShowTimes(bool show);

    // The selection runs from anchor to cursor; nothing is selected when they are equal.
    bool hasSelection() const;
    void setSelection(Position anchor, Position cursor);
    Position selectionStart() const;
    Position selectionEnd() const;
    QString selectedText() const;
    void selectAll();
    void copy() const;

    // Looks for text (ignoring case) after the selection, or before it when backward, over the whole log,
    // wrapping round once; selects the match and scrolls to it. False when the log doesn't hold it.
    bool find(const QString &text, bool backward = false);
    void showFindBar();
    LogFindBar *findBar() const { return m_findBar; }

    // Asks saveDialog for a file, starting in lastSaveFolder(), and saves the log there.
    void saveAs();
    // The whole log as UTF-8, the lines as shown, each ending in '\n'. Throws with the reason on failure.
    void saveTo(const QString &path) const;
    // Replaceable for tests: returns the chosen file, or an empty text when the user cancels.
    std::function<QString(QWidget *parent, const QString &startFolder)> saveDialog;
    QString lastSaveFolder() const { return m_lastSaveFolder; }
    void setLastSaveFolder(const QString &folder);

    // Lines the view has taken in so far (the store may hold more, shown at the next frame).
    qint64 shownLineCount() const { return m_count; }
    // Whether the view follows the end of the log (the user hasn't scrolled up).
    bool isAtEnd() const { return m_follow; }
    qint64 firstVisibleLine() const;
    int visibleLines() const;
    // The menu the view shows on a right click (the caller owns it).
    QMenu *createContextMenu();

Q_SIGNALS:
    void showTimesChanged(bool show);
    void saveFolderChanged(const QString &folder);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void scheduleRefresh();
    // Takes in the lines added since the last refresh.
    void refresh();
    // Tells screen readers of the lines added since it last did, as a live region would.
    void announceAddedLines();
    void updateScrollBars();
    void layoutFindBar();
    int lineHeight() const;
    int textWidth(const QString &shown, int columns) const;
    Position positionAt(const QPoint &viewportPoint) const;
    QString shownText(const LineStore::Line &line) const;
    void moveCursor(Position cursor, bool extend);
    void ensureVisible(Position position);
    void dragScroll();
    int prefixLength() const { return m_showTimes ? TimePrefixLength : 0; }
    // The width a line may take on screen.
    int textArea() const;
    // shown as drawn: itself, or shortened to fit.
    QString fitted(const QString &shown) const;

    std::shared_ptr<LineStore> m_store;
    qint64 m_count = 0; // lines the view knows of
    bool m_follow = true;
    bool m_showTimes = false;
    bool m_fit = false;
    Position m_anchor;
    Position m_cursor;
    bool m_dragging = false;
    QPoint m_dragPoint;
    QTimer m_dragTimer;
    QTimer m_refreshTimer;
    QElapsedTimer m_sinceRefresh;
    QTimer m_announceTimer;
    QElapsedTimer m_sinceAnnounce;
    qint64 m_announced = 0; // lines screen readers have been told of
    int m_maxWidth = 0; // widest line measured so far
    LogFindBar *m_findBar = nullptr;
    QString m_lastSaveFolder;
};

} // namespace tolvane
