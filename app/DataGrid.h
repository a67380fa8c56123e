#pragma once

#include <QTableView>

#include <functional>

namespace tolvane {

class MemoryData;

// A read-only grid over a MemoryData table that follows the table's current row: a marker in the narrow
// first column points at it, and the selection is always that row.
//
// Clicking a row makes it current; Ctrl+Delete deletes the current row after a Yes to "Delete record?";
// a double-click anywhere on the grid emits doubleClickedAnywhere(). An address too long for its column
// (an IPv6 one) is elided in the middle; its tooltip and Copy (Ctrl+C) give it whole.
class DataGrid : public QTableView
{
    Q_OBJECT

public:
    // Height of the title row and of every row.
    static constexpr int RowHeight = 18;
    static constexpr int IndicatorWidth = 12;

    explicit DataGrid(QWidget *parent = nullptr);

    void setData(MemoryData *data);

    // Rows that fit whole in the visible part, at least 1: the grid's page.
    int visibleRowCount() const;
    // Moves the current row by delta rows (negative: up), stopping at the first and the last row.
    void moveCurrent(int delta);

    // Whether the text of the row (from 1) is too wide for its cell and so shown elided.
    bool isElided(int row) const;
    // The tooltip over the row (from 1): the whole address when it is elided, before the grid's own hint.
    QString toolTipFor(int row) const;

    // Asks a yes/no question; the standard one shows a modal box. Tests put their answer here.
    std::function<bool(QWidget *parent, const QString &question)> confirm;

Q_SIGNALS:
    void doubleClickedAnywhere();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void showCurrent(int row);
    // A new current row is shown at once, unless it comes with a row just added: that one is shown once
    // control returns to the event loop, so thousands of rows added in one go (peers arriving together)
    // cost one selection and one scroll, not one each.
    void currentChanged(int row);
    void takeCurrent(const QModelIndex &index);

    MemoryData *m_data = nullptr;
    bool m_showPending = false;
    bool m_rowsAdded = false;
};

} // namespace tolvane
