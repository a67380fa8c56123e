#include "app/TransferQueue.h"

#include "protocol/TextFormat.h"

#include <algorithm>

namespace tolvane {

TransferQueue::TransferQueue(QObject *parent) : QAbstractTableModel(parent) {}

quint64 TransferQueue::add(Item item)
{
    item.id = ++m_lastId;
    if (item.job != Job::None)
        m_running.reset();
    // Names come from peers too: shown as what they are, on one line.
    item.name = visibleText(item.name);
    beginInsertRows(QModelIndex(), int(m_items.size()), int(m_items.size()));
    m_items.append(std::move(item));
    endInsertRows();
    Q_EMIT changed();
    return m_lastId;
}

const TransferQueue::Item *TransferQueue::find(quint64 id) const
{
    const int row = rowOf(id);
    return row < 0 ? nullptr : &m_items[row];
}

TransferQueue::Item *TransferQueue::get(quint64 id)
{
    const int row = rowOf(id);
    return row < 0 ? nullptr : &m_items[row];
}

int TransferQueue::rowOf(quint64 id) const
{
    // Ids grow with the rows, so the table is sorted by them.
    const auto it = std::lower_bound(m_items.begin(), m_items.end(), id,
                                     [](const Item &item, quint64 wanted) { return item.id < wanted; });
    return it != m_items.end() && it->id == id ? int(it - m_items.begin()) : -1;
}

quint64 TransferQueue::idAt(int row) const
{
    return row >= 0 && row < m_items.size() ? m_items[row].id : 0;
}

void TransferQueue::rowChanged(quint64 id)
{
    const int row = rowOf(id);
    if (row < 0)
        return;
    Q_EMIT dataChanged(index(row, 0), index(row, ColumnCount - 1));
    Q_EMIT changed();
}

void TransferQueue::setState(quint64 id, State state, const QString &reason)
{
    Item *item = get(id);
    if (!item)
        return;
    item->state = state;
    item->reason = visibleText(reason);
    if (item->job != Job::None)
        m_running.reset();
    if (state == State::Done || state == State::Skipped)
        item->percent = 100;
    rowChanged(id);
}

void TransferQueue::setPercent(quint64 id, int percent)
{
    Item *item = get(id);
    if (!item || item->percent == percent)
        return;
    item->percent = std::clamp(percent, 0, 100);
    rowChanged(id);
}

void TransferQueue::setName(quint64 id, const QString &name)
{
    if (Item *item = get(id)) {
        item->name = visibleText(name);
        rowChanged(id);
    }
}

void TransferQueue::setSize(quint64 id, qint64 size)
{
    if (Item *item = get(id)) {
        item->size = size;
        rowChanged(id);
    }
}

bool TransferQueue::removeWaiting(quint64 id)
{
    const int row = rowOf(id);
    if (row < 0 || m_items[row].state != State::Waiting)
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    m_items.removeAt(row);
    endRemoveRows();
    m_running.reset();
    Q_EMIT changed();
    return true;
}

int TransferQueue::removeAllWaiting()
{
    int removed = 0;
    for (int row = int(m_items.size()) - 1; row >= 0; --row)
        if (m_items[row].state == State::Waiting) {
            beginRemoveRows(QModelIndex(), row, row);
            m_items.removeAt(row);
            endRemoveRows();
            ++removed;
        }
    m_running.reset();
    if (removed > 0)
        Q_EMIT changed();
    return removed;
}

void TransferQueue::clearFinished()
{
    bool any = false;
    for (int row = int(m_items.size()) - 1; row >= 0; --row)
        if (isOver(m_items[row].state)) {
            beginRemoveRows(QModelIndex(), row, row);
            m_items.removeAt(row);
            endRemoveRows();
            any = true;
        }
    m_running.reset();
    if (any)
        Q_EMIT changed();
}

std::optional<quint64> TransferQueue::nextWaiting() const
{
    for (const Item &item : m_items)
        if (item.state == State::Waiting && item.job != Job::None)
            return item.id;
    return std::nullopt;
}

std::optional<quint64> TransferQueue::running() const
{
    if (!m_running) {
        m_running.emplace();
        for (const Item &item : m_items)
            if (item.job != Job::None && isUnderWay(item.state)) {
                *m_running = item.id;
                break;
            }
    }
    return *m_running;
}

std::optional<quint64> TransferQueue::latestUnderWay() const
{
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
        if (isUnderWay(it->state) && (it->kind == Kind::Entry || it->kind == Kind::Received))
            return it->id;
    return running();
}

int TransferQueue::failUnderWay(const QString &reason)
{
    int failed = 0;
    for (const Item &item : std::as_const(m_items))
        if (isUnderWay(item.state)) {
            setState(item.id, State::Failed, reason);
            ++failed;
        }
    return failed;
}

TransferQueue::Totals TransferQueue::totals() const
{
    Totals totals;
    for (const Item &item : m_items) {
        // A queued folder is counted by its items, which come as entries.
        if (item.kind == Kind::Folder)
            continue;
        ++totals.all;
        const bool done = item.state == State::Done || item.state == State::Skipped;
        if (done)
            ++totals.done;
        if (item.size > 0) {
            totals.bytesAll += item.size;
            if (done)
                totals.bytesDone += item.size;
            else if (isUnderWay(item.state) && item.state != State::Checking)
                totals.bytesDone += item.size * item.percent / 100;
        }
    }
    return totals;
}

QString TransferQueue::totalsText(const Totals &totals)
{
    return QStringLiteral("완료 %1 / %2 · %3 / %4 바이트")
        .arg(totals.done)
        .arg(totals.all)
        .arg(sizeText(totals.bytesDone), sizeText(totals.bytesAll));
}

QString TransferQueue::stateText(const Item &item)
{
    switch (item.state) {
    case State::Waiting:
        return QStringLiteral("대기");
    case State::Sending:
        return QStringLiteral("보내는 중");
    case State::Receiving:
        return QStringLiteral("받는 중");
    case State::Checking:
        return QStringLiteral("확인 중 %1%").arg(item.percent);
    case State::Done:
        return QStringLiteral("완료");
    case State::Skipped:
        return QStringLiteral("건너뜀");
    case State::Failed:
        return item.reason.isEmpty() ? QStringLiteral("실패") : QStringLiteral("실패: ") + item.reason;
    }
    return QString();
}

int TransferQueue::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_items.size());
}

int TransferQueue::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TransferQueue::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return QVariant();
    const Item &item = m_items[index.row()];
    if (role == Qt::ToolTipRole && index.column() == NameColumn)
        return item.path.isEmpty() ? item.name : item.path;
    if (role == Qt::TextAlignmentRole && index.column() != NameColumn && index.column() != StateColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return QVariant();
    switch (index.column()) {
    case NameColumn:
        return item.kind == Kind::Folder ? item.name + QLatin1Char('/') : item.name;
    case SizeColumn:
        return item.size < 0 || item.kind == Kind::Folder ? QString() : sizeText(item.size);
    case StateColumn:
        return stateText(item);
    case ProgressColumn:
        return item.kind == Kind::Folder && item.state != State::Checking
                   ? QString()
                   : QStringLiteral("%1%").arg(item.percent);
    }
    return QVariant();
}

QVariant TransferQueue::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole))
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case NameColumn:
        return QStringLiteral("이름");
    case SizeColumn:
        return QStringLiteral("크기");
    case StateColumn:
        return QStringLiteral("상태");
    case ProgressColumn:
        return QStringLiteral("진행");
    }
    return QVariant();
}

} // namespace tolvane
