#pragma once

#include "app/TransferQueue.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QTableView;

namespace tolvane {

class PercentBar;

// A tab's transfer queue as the user sees it, under the message log: the table of its items, the totals
// (items done of all, bytes) and the buttons that cancel the chosen item, cancel all, or clear what is
// over. The tab shows it while the queue holds anything (emptyChanged) and makes room for it then. What
// a cancel does is the tab's.
class QueuePanel : public QWidget
{
    Q_OBJECT

public:
    // The height the panel takes under the log while it shows.
    static constexpr int Height = 104;

    // With a bar of its own when bar is true (a tab that has none for its transfers).
    QueuePanel(TransferQueue *queue, bool bar, QWidget *parent = nullptr);

    QTableView *Table;
    QLabel *TotalsLabel;
    QPushButton *CancelButton;
    QPushButton *CancelAllButton;
    QPushButton *ClearButton;
    PercentBar *Bar = nullptr; // null unless asked for

    // The id of the chosen row, 0 for none.
    quint64 chosen() const;

Q_SIGNALS:
    void cancelRequested(quint64 id);
    void cancelAllRequested();
    void emptyChanged(bool empty);
    // The totals shown are new (told once for the changes of one turn of the event loop).
    void totalsChanged(const tolvane::TransferQueue::Totals &totals);

private:
    void update();

    TransferQueue *m_queue;
    bool m_empty = true;
    bool m_updatePending = false;
};

} // namespace tolvane
