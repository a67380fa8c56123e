#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include <optional>

namespace tolvane {

// A tab's transfers, one row each, in the order they were asked for or arrived: what the user queued
// (files and folders to send, a folder to fetch) and what came of them (each item of a folder's tree as
// the engine tells it, each delivery received). The tab runs the queued ones one after the other; this
// table only keeps their names, sizes, states and progress, and the totals.
class TransferQueue : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum class State { Waiting, Sending, Receiving, Checking, Done, Skipped, Failed };
    // What a row stands for: a file or a folder the user queued, one item of a tree under way (a file
    // of it, or a folder with size 0), or a file that arrived.
    enum class Kind { File, Folder, Entry, Received };
    // Queued rows are what the tab starts, one after the other; Fetch is a folder asked of the server.
    enum class Job { None, Upload, UploadFolder, Push, PushFolder, FetchFolder };
    enum Column { NameColumn, SizeColumn, StateColumn, ProgressColumn, ColumnCount };

    struct Item
    {
        quint64 id = 0;
        QString name;
        QString path;     // what the job is given: a local path, or a name in the server's folder
        qint64 size = -1; // -1: not known
        Kind kind = Kind::File;
        Job job = Job::None;
        State state = State::Waiting;
        QString reason; // of a failure
        int percent = 0;
        quint64 parent = 0;    // the queued row an entry belongs to, 0 for none
        bool incoming = false; // received here, not sent
    };

    struct Totals
    {
        int done = 0; // done or skipped
        int all = 0;
        qint64 bytesDone = 0;
        qint64 bytesAll = 0;
    };

    explicit TransferQueue(QObject *parent = nullptr);

    // Adds a row at the end; returns its id.
    quint64 add(Item item);
    const Item *find(quint64 id) const;
    int rowOf(quint64 id) const;
    quint64 idAt(int row) const;
    const QList<Item> &items() const { return m_items; }

    void setState(quint64 id, State state, const QString &reason = QString());
    void setPercent(quint64 id, int percent);
    void setName(quint64 id, const QString &name);
    void setSize(quint64 id, qint64 size);
    // Removes a waiting row; false for any other.
    bool removeWaiting(quint64 id);
    // Removes every waiting row; returns how many went.
    int removeAllWaiting();
    // Removes the rows that are over (done, skipped, failed).
    void clearFinished();

    // The first queued row still waiting, and the queued row under way (sending, receiving, checking).
    std::optional<quint64> nextWaiting() const;
    std::optional<quint64> running() const;
    // The latest entry or received file under way, the one the bar follows.
    std::optional<quint64> latestUnderWay() const;
    // Fails every row under way with reason (the connection is gone, say); returns how many.
    int failUnderWay(const QString &reason);

    Totals totals() const;
    // "완료 3 / 5 · 1,024 / 4,096 바이트"
    static QString totalsText(const Totals &totals);
    // "대기", "보내는 중", "받는 중", "확인 중 42%", "완료", "건너뜀", "실패: REASON"
    static QString stateText(const Item &item);
    static bool isOver(State state)
    {
        return state == State::Done || state == State::Skipped || state == State::Failed;
    }
    static bool isUnderWay(State state)
    {
        return state == State::Sending || state == State::Receiving || state == State::Checking;
    }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

Q_SIGNALS:
    // Rows came, went or changed: the totals are new.
    void changed();

private:
    Item *get(quint64 id);
    void rowChanged(quint64 id);

    QList<Item> m_items;
    quint64 m_lastId = 0;
    // running() as of the last change to a queued row: a tree's many entries never make it look again.
    mutable std::optional<std::optional<quint64>> m_running;
};

} // namespace tolvane
