#pragma once

#include "protocol/Extension.h"
#include "protocol/FolderTree.h"

#include <QByteArray>
#include <QString>

#include <chrono>

namespace tolvane {
class Connection;
}

namespace tolvane::extension {

// What a tree's receive tells and needs, on the thread that receives it.
class TreeEvents
{
public:
    virtual void log(const QString &line) = 0;
    // An item of the tree (a file, or a folder with size 0) begins and ends; path as the peer gave it.
    virtual void itemStarted(const QString &path, qint64 size) = 0;
    virtual void itemEnded(const QString &path, qint64 size, ItemOutcome outcome, const QString &reason) = 0;
    // A line back to the sender, in its turn; the sender may take senderTime on top of the usual limit
    // before it answers (to check what was offered).
    virtual void answer(const QByteArray &line, std::chrono::milliseconds senderTime) = 0;
    // How far a hash made for this peer may go.
    virtual Bound bound() = 0;
    // A line that is none of the tree's came where an entry or a start may begin (a sender that writes
    // other messages between the tree's, as a server relays chat): true when it was taken care of
    // elsewhere, false when it has no place here (the receive then fails).
    virtual bool between(const QByteArray &line)
    {
        Q_UNUSED(line);
        return false;
    }

protected:
    ~TreeEvents() = default;
};

// The rest of a folder's upload after its command line (the grammar is in protocol/Extension.h), into
// the download folder, under its name there: each folder made and each file received on its own, resumed
// from its part, checked by SHA-256, given its time, or skipped when the file of that name here is the
// sender's already (same size and digest: the whole file is offered). Every directory on the way is
// opened from the download folder's descriptor, never through a link; a name that is refused (see
// checkTreePath), that is a link, a device or anything but a folder or a regular file here, or that
// differs only in case or Unicode normalisation from an earlier one of the tree (twinKey) refuses that
// entry alone, with a line, and the rest goes on. Past MaxTreeEntries entries the tree ends there.
// Returns the counts; throws when the stream can't be trusted (what was stored stays).
// The tree's name as the sender gave it goes to name when given.
TreeCounts receiveTree(Connection &connection, const QString &downFolder, TreeEvents &events,
                       QString *name = nullptr);

} // namespace tolvane::extension
