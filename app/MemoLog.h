#pragma once

#include "protocol/TextFormat.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>

class QPlainTextEdit;

namespace tolvane {

// Adds text as the new last line of a log memo, always exactly one line: control characters show as
// their pictures (visibleLine). Lines are never removed. Lines a MemoFeed of the memo still holds go first.
void appendLine(QPlainTextEdit *memo, const QString &text);

// Gathers lines that arrive in bursts (an engine's log, a line per message, from its own threads) and
// adds them to its memo together. Adding lines to a memo one at a time costs far more than adding them
// in one piece (the layout, the scroll and the repaint run per call), and so does a queued call per
// line; a burst of thousands would keep the window from its event loop for seconds. A line that comes
// after a quiet spell is added at the event loop's next turn; while lines keep coming, turns are
// TurnInterval apart. A turn adds at most MaxLinesPerTurn, so even a long burst leaves the window
// responsive.
class MemoFeed : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxLinesPerTurn = 2000;
    // Short enough that nobody sees the wait, long enough that a burst is drawn a few times, not per line.
    static constexpr int TurnInterval = 20; // ms

    // Belongs to memo, and goes with it.
    explicit MemoFeed(QPlainTextEdit *memo);
    ~MemoFeed() override;

    // Any thread.
    void add(const QString &line);
    // A function that adds a line from any thread; it may outlive the feed (the lines then go nowhere).
    std::function<void(const QString &)> adder() const;
    // Adds every line held now (the memo's thread).
    void flush();
    // The feed of memo, if it has one.
    static MemoFeed *of(QPlainTextEdit *memo);

private:
    // What the adding threads share with the feed.
    struct Inbox
    {
        std::mutex mutex;
        QStringList lines;
        MemoFeed *feed = nullptr; // nobody once the feed is going
        bool turnComing = false;  // a turn has been asked for and has not taken the lines yet
    };
    static void add(Inbox &inbox, const QString &line);
    // Starts the next turn: at once after a quiet spell, else TurnInterval after the last one.
    void scheduleTurn();
    void takeTurn();
    // Takes up to count lines off the inbox and adds them to the memo.
    void addSome(qsizetype count);

    QPlainTextEdit *m_memo;
    std::shared_ptr<Inbox> m_inbox;
    QTimer m_turn;
    QElapsedTimer m_sinceTurn; // since the last turn that added lines
};

// sizeText() and namePart() come with protocol/TextFormat.h.

} // namespace tolvane
