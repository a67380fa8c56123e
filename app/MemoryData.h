#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include <stdexcept>

namespace tolvane {

// The connection list: an in-memory table with the one string field IpAddr, shown by the grid.
//
// Rows keep their insertion order and are numbered from 1. The table has a current row (0 when it is
// empty or closed); it moves with appends, deletes and the grid's selection.
class MemoryData : public QAbstractTableModel
{
    Q_OBJECT

public:
    // IpAddr holds at most this many bytes in the wire encoding.
    static constexpr int IpAddrSize = 30;
    static constexpr const char *FieldName = "IpAddr";

    // Thrown by row operations on a closed table or an empty one.
    class Error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit MemoryData(QObject *parent = nullptr);

    // Opening starts the table empty; closing discards every row. Opening an open table or closing a
    // closed one does nothing.
    void open();
    void close();
    bool isOpen() const { return m_open; }

    int recordCount() const { return int(m_rows.size()); }
    bool isEmpty() const { return m_rows.isEmpty(); }

    // Appends a row with ipAddr (cut to IpAddrSize bytes) at the end and makes it current; returns its
    // number. Throws Error when the table is closed. The row gets an id that no other row of this table
    // ever has, and keeps it while rows before it come and go.
    int append(const QString &ipAddr);
    // Deletes the current row; the row after it becomes current, or the new last row. Throws Error when
    // the table is closed or empty.
    void deleteCurrent();

    int currentRow() const { return m_current; }
    // Makes row (from 1) current; out-of-range numbers are clamped to the rows there are.
    void setCurrentRow(int row);
    // IpAddr of row (from 1); throws Error for a row that isn't there.
    QString ipAddr(int row) const;
    // IpAddr of the current row; throws Error when there is none.
    QString currentIpAddr() const;

    // The id of row (from 1); throws Error for a row that isn't there.
    quint64 rowId(int row) const;
    // The row that has id now, or 0 when it has gone.
    int rowOfId(quint64 id) const;

    // text as the field stores it: at most IpAddrSize bytes in the wire encoding, never a character cut
    // in half; an IPv6 address whole.
    static QString fitted(const QString &text);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // The column's title can be set (the grid shows it); it starts as the field name.
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant &value,
                       int role = Qt::EditRole) override;

    // Columns after IpAddr that the table's owner fills, by row id (what went to and from each row's
    // peer, say); none unless set. extra gives a cell's text, column from 1 on.
    void setExtraColumns(const QStringList &titles, std::function<QString(quint64 rowId, int column)> extra);
    // The extra cells have new values: the views redraw them.
    void extraChanged();

    // True while rows are being added or removed: the view's own idea of the current row is not to be
    // taken then.
    bool isChanging() const { return m_changing; }

Q_SIGNALS:
    // The current row changed (0: none).
    void currentRowChanged(int row);

private:
    void checkOpen() const;
    void deleteRow(int row);
    void changeCurrent(int row);

    QString m_title = QString::fromLatin1(FieldName);
    QStringList m_extraTitles;
    std::function<QString(quint64, int)> m_extra;
    QList<QString> m_rows;
    QList<quint64> m_ids; // beside m_rows
    quint64 m_lastId = 0;
    int m_current = 0;
    bool m_open = false;
    bool m_changing = false;
};

} // namespace tolvane
