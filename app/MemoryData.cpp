#include "app/MemoryData.h"

#include "protocol/PeerAddress.h"
#include "protocol/WireText.h"

namespace tolvane {

MemoryData::MemoryData(QObject *parent) : QAbstractTableModel(parent) {}

void MemoryData::open()
{
    if (m_open)
        return;
    m_open = true;
}

void MemoryData::close()
{
    if (!m_open)
        return;
    // The id counter is not reset here, so a row added after reopening never gets the id of a
    // discarded one.
    beginResetModel();
    m_open = false;
    m_rows.clear();
    m_ids.clear();
    m_current = 0;
    endResetModel();
    Q_EMIT currentRowChanged(0);
}

int MemoryData::append(const QString &ipAddr)
{
    checkOpen();
    const int row = recordCount() + 1;
    // While this is set, setCurrentRow() ignores calls, so a view reacting to the insertion cannot
    // move the current row halfway through.
    m_changing = true;
    beginInsertRows(QModelIndex(), row - 1, row - 1);
    m_rows.append(fitted(ipAddr));
    m_ids.append(++m_lastId);
    endInsertRows();
    m_changing = false;
    changeCurrent(row);
    return row;
}

void MemoryData::deleteCurrent()
{
    checkOpen();
    if (m_current == 0)
        throw Error("The table is empty.");
    deleteRow(m_current);
}

// The row must exist: nothing here checks it. Deleting row 2 of 3 leaves 2 current, row 3 of 3
// gives 2, and the only row gives 0.
void MemoryData::deleteRow(int row)
{
    m_changing = true;
    beginRemoveRows(QModelIndex(), row - 1, row - 1);
    m_rows.removeAt(row - 1);
    m_ids.removeAt(row - 1);
    // The row that took its place stays current, or the new last row.
    m_current = qMin(row, recordCount());
    endRemoveRows();
    m_changing = false;
    // Sent even when the number is unchanged, since another record now stands at it.
    Q_EMIT currentRowChanged(m_current);
    if (m_current > 0)
        Q_EMIT headerDataChanged(Qt::Vertical, m_current - 1, m_current - 1);
}

void MemoryData::setCurrentRow(int row)
{
    // An empty table leaves no valid range for the clamp below.
    if (m_changing || isEmpty())
        return;
    changeCurrent(qBound(1, row, recordCount()));
}

void MemoryData::changeCurrent(int row)
{
    if (row == m_current)
        return;
    const int old = m_current;
    // Set before the signals, so a header that repaints on them already reads the new current row.
    m_current = row;
    if (old > 0 && old <= recordCount())
        Q_EMIT headerDataChanged(Qt::Vertical, old - 1, old - 1);
    if (row > 0)
        Q_EMIT headerDataChanged(Qt::Vertical, row - 1, row - 1);
    Q_EMIT currentRowChanged(row);
}

QString MemoryData::ipAddr(int row) const
{
    if (row < 1 || row > recordCount())
        throw Error("No such row.");
    return m_rows.at(row - 1);
}

quint64 MemoryData::rowId(int row) const
{
    if (row < 1 || row > recordCount())
        throw Error("No such row.");
    return m_ids.at(row - 1);
}

// Returns 0, which is no valid row number, when the row has gone.
int MemoryData::rowOfId(quint64 id) const
{
    const qsizetype at = m_ids.indexOf(id);
    return at < 0 ? 0 : int(at) + 1;
}

QString MemoryData::currentIpAddr() const
{
    checkOpen();
    if (m_current == 0)
        throw Error("The table is empty.");
    return ipAddr(m_current);
}

QString MemoryData::fitted(const QString &text)
{
    const QByteArray bytes = wire::encode(text);
    if (bytes.size() <= IpAddrSize)
        return text;
    // A peer's address is what a drop and a targeted send match exactly: an IPv6 one, which can be longer
    // than the field, is kept whole.
    if (text.contains(QLatin1Char(':')) && parseAddress(text))
        return text;
    // Walk whole characters: a byte of 0x81 or above leads a two-byte character.
    qsizetype end = 0;
    while (end < bytes.size()) {
        const qsizetype step = static_cast<unsigned char>(bytes.at(end)) >= 0x81 ? 2 : 1;
        // The limit counts encoded bytes, so a two-byte character with only one byte left is
        // dropped whole, not split.
        if (end + step > IpAddrSize)
            break;
        end += step;
    }
    return wire::decode(bytes.left(end));
}

int MemoryData::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : recordCount();
}

int MemoryData::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1 + int(m_extraTitles.size());
}

void MemoryData::setExtraColumns(const QStringList &titles, std::function<QString(quint64, int)> extra)
{
    beginResetModel();
    m_extraTitles = titles;
    m_extra = std::move(extra);
    endResetModel();
}

void MemoryData::extraChanged()
{
    if (!m_extraTitles.isEmpty() && !m_rows.isEmpty())
        Q_EMIT dataChanged(index(0, 1), index(recordCount() - 1, int(m_extraTitles.size())),
                           {Qt::DisplayRole});
}

QVariant MemoryData::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= recordCount() || index.column() > int(m_extraTitles.size()))
        return {};
    if (index.column() > 0) {
        if (role == Qt::DisplayRole && m_extra)
            return m_extra(m_ids.at(index.row()), index.column());
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return m_rows.at(index.row());
    return {};
}

QVariant MemoryData::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section == 0)
        return m_title;
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section > 0 &&
        section <= m_extraTitles.size())
        return m_extraTitles.at(section - 1);
    if (orientation == Qt::Vertical && role == Qt::DisplayRole)
        return QString();
    return QAbstractTableModel::headerData(section, orientation, role);
}

bool MemoryData::setHeaderData(int section, Qt::Orientation orientation, const QVariant &value, int role)
{
    if (orientation != Qt::Horizontal || section != 0 || (role != Qt::EditRole && role != Qt::DisplayRole))
        return false;
    m_title = value.toString();
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, 0);
    return true;
}

Qt::ItemFlags MemoryData::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void MemoryData::checkOpen() const
{
    if (!m_open)
        throw Error("The table is closed.");
}

} // namespace tolvane
