#pragma once

#include "protocol/TextFormat.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QPlainTextEdit;

namespace tolvane {

// Adds text as the new last line of a log memo. Lines are never removed. Lines a MemoFeed of the memo
// still holds go first.
void appendLine(QPlainTextEdit *memo, const QString &text);

// Gathers lines that arrive in bursts (an engine's log, one queued signal per line) and adds them to
// its memo together, TurnInterval after the first of them. Adding lines to a memo one at a time costs
// far more than adding them in one piece (the layout, the scroll and the repaint run per call), so a
// burst of thousands would keep the window from its event loop for seconds. A turn adds at most
// MaxLinesPerTurn, so even a long burst leaves the window responsive.
class MemoFeed : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxLinesPerTurn = 2000;
    // Short enough that nobody sees the wait, long enough that a burst is drawn a few times, not per line.
    static constexpr int TurnInterval = 20; // ms

    // Belongs to memo, and goes with it.
    explicit MemoFeed(QPlainTextEdit *memo);

    void add(const QString &line);
    // Adds every line held now.
    void flush();
    // The feed of memo, if it has one.
    static MemoFeed *of(QPlainTextEdit *memo);

private:
    void addSome(qsizetype count);

    QPlainTextEdit *m_memo;
    QStringList m_waiting;
    QTimer m_turn;
};

// sizeText() and namePart() come with protocol/TextFormat.h.

} // namespace tolvane
