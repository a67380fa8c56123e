/*
 * Keeps a table view and the current row of its MemoryData in step, in both directions. A click or
 * an arrow key moves Qt's selection, which takeCurrent() passes on to the table; the table's
 * currentRowChanged comes back through currentChanged() to showCurrent(), which selects the row
 * and scrolls to it. The table counts rows from 1, with 0 for none, while Qt's indexes count from
 * 0, so each crossing adds or subtracts 1. setData() makes these connections.
 */
#include "app/DataGrid.h"

#include "app/MemoryData.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include <utility>

namespace tolvane {

namespace {

// The row indicator: a black triangle beside the current row.
class IndicatorHeader : public QHeaderView
{
public:
    explicit IndicatorHeader(QWidget *parent) : QHeaderView(Qt::Vertical, parent) {}

    // Its width is fixed and its rows have no text: nothing to measure. QHeaderView would measure the
    // labels of up to 200 rows again after every row added, which made listing thousands of peers
    // take seconds of the window's thread.
    QSize sizeHint() const override { return QSize(DataGrid::IndicatorWidth, length()); }

protected:
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override
    {
        painter->save();
        QHeaderView::paintSection(painter, rect, logicalIndex);
        painter->restore();
        const auto *data = qobject_cast<const MemoryData *>(model());
        // Section 4 is row 5, so it gets the triangle when currentRow() is 5; without a MemoryData
        // model no section does.
        if (!data || data->currentRow() != logicalIndex + 1)
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette().color(QPalette::ButtonText));
        const QPointF c = QRectF(rect).center();
        painter->drawPolygon(QPolygonF({c + QPointF(-2.5, -4), c + QPointF(2.5, 0), c + QPointF(-2.5, 4)}));
        painter->restore();
    }
};

bool askYesNo(QWidget *parent, const QString &question)
{
    // No is the default button, so Enter pressed at once doesn't count as a Yes.
    return QMessageBox::question(parent, QApplication::applicationDisplayName(), question,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

} // namespace

DataGrid::DataGrid(QWidget *parent) : QTableView(parent), confirm(askYesNo)
{
    // Replaced first, because the settings and the connection below reach the new header through
    // verticalHeader().
    setVerticalHeader(new IndicatorHeader(this));
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(RowHeight);
    verticalHeader()->setDefaultSectionSize(RowHeight);
    verticalHeader()->setFixedWidth(IndicatorWidth);
    horizontalHeader()->setFixedHeight(RowHeight);
    horizontalHeader()->setMinimumSectionSize(8);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(true);
    setWordWrap(false);
    // The two ends of an address tell it apart from its neighbours, so those are what stays in sight.
    setTextElideMode(Qt::ElideMiddle);
    // Tab goes on to the next widget instead of the next cell.
    setTabKeyNavigation(false);
    setCornerButtonEnabled(false);
    setFocusPolicy(Qt::StrongFocus);
    // The headers are widgets of their own, so their double-clicks don't arrive in
    // mouseDoubleClickEvent() below.
    connect(horizontalHeader(), &QHeaderView::sectionDoubleClicked, this, &DataGrid::doubleClickedAnywhere);
    connect(verticalHeader(), &QHeaderView::sectionDoubleClicked, this, &DataGrid::doubleClickedAnywhere);
}

void DataGrid::setData(MemoryData *data)
{
    m_data = data;
    setModel(data);
    connect(data, &QAbstractItemModel::rowsInserted, this, [this] { m_rowsAdded = true; });
    connect(data, &MemoryData::currentRowChanged, this, &DataGrid::currentChanged);
    // setModel() has just made a new selection model, so this connection can't be made any
    // earlier.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) { takeCurrent(current); });
    showCurrent(data->currentRow());
}

int DataGrid::visibleRowCount() const
{
    // A viewport 100 pixels high holds 5 whole rows of 18; one lower than a row still counts as 1.
    return qMax(1, viewport()->height() / RowHeight);
}

void DataGrid::moveCurrent(int delta)
{
    if (!m_data || m_data->isEmpty() || delta == 0)
        return;
    m_data->setCurrentRow(m_data->currentRow() + delta);
}

void DataGrid::currentChanged(int row)
{
    // Cleared as it is read, so that a later change without an insertion is shown at once.
    const bool added = std::exchange(m_rowsAdded, false);
    if (!added) {
        showCurrent(row);
        return;
    }
    // The call already queued reads the current row when it runs, so it covers this change too:
    // 1,000 rows added in one go end in one showCurrent(), for the row that is current by then.
    if (m_showPending)
        return;
    m_showPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_showPending = false;
            if (m_data)
                showCurrent(m_data->currentRow());
        },
        Qt::QueuedConnection);
}

void DataGrid::showCurrent(int row)
{
    if (!selectionModel())
        return;
    if (row <= 0) {
        // This leaves an invalid current index, which takeCurrent() ignores.
        selectionModel()->clear();
        return;
    }
    const QModelIndex index = model()->index(row - 1, 0);
    // Both are checked, since a row can hold the current index without being selected. When both
    // match, the selection is left alone and only the scrolling remains.
    if (selectionModel()->currentIndex() != index || !selectionModel()->isRowSelected(row - 1, QModelIndex()))
        selectionModel()->setCurrentIndex(index,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

void DataGrid::takeCurrent(const QModelIndex &index)
{
    // Moves of the selection while the table itself is changing are not the user's choice and must
    // not set its current row.
    if (!m_data || m_data->isChanging() || !index.isValid())
        return;
    m_data->setCurrentRow(index.row() + 1);
}

bool DataGrid::isElided(int row) const
{
    if (!m_data || row < 1 || row > m_data->recordCount())
        return false;
    const QModelIndex index = model()->index(row - 1, 0);
    // The cell's text area: the column less the item's margins on both sides.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    // With a margin of 3, a column 120 wide leaves 114 for the text.
    const int room = columnWidth(0) - 2 * margin;
    return fontMetrics().horizontalAdvance(index.data().toString()) > room;
}

QString DataGrid::toolTipFor(int row) const
{
    if (!isElided(row))
        return toolTip();
    const QString whole = m_data->ipAddr(row);
    return toolTip().isEmpty() ? whole : whole + QLatin1Char('\n') + toolTip();
}

bool DataGrid::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = indexAt(help->pos());
        // Only elided rows are handled here; the base class shows the ordinary tooltip for the
        // rest.
        if (index.isValid() && isElided(index.row() + 1)) {
            QToolTip::showText(help->globalPos(), toolTipFor(index.row() + 1), viewport(), visualRect(index));
            return true;
        }
    }
    return QTableView::viewportEvent(event);
}

void DataGrid::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        // Accepted even with nothing to copy, and the clipboard then keeps what it had.
        event->accept();
        if (m_data && m_data->isOpen() && m_data->currentRow() > 0)
            QGuiApplication::clipboard()->setText(m_data->currentIpAddr());
        return;
    }
    if (event->key() == Qt::Key_Delete && (event->modifiers() & Qt::ControlModifier)) {
        event->accept();
        // The question comes last in the condition, so nobody is asked when there is no record to
        // delete.
        if (m_data && m_data->isOpen() && !m_data->isEmpty() &&
            confirm(this, QStringLiteral("Delete record?")))
            m_data->deleteCurrent();
        return;
    }
    QTableView::keyPressEvent(event);
}

void DataGrid::mousePressEvent(QMouseEvent *event)
{
    // The base class goes first: it selects the clicked row, and takeCurrent() hands that to the
    // table before it is read back below.
    QTableView::mousePressEvent(event);
    // A click beside the rows leaves the current row as it was, and selected.
    if (m_data)
        showCurrent(m_data->currentRow());
}

void DataGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTableView::mouseDoubleClickEvent(event);
    Q_EMIT doubleClickedAnywhere();
}

} // namespace tolvane
