#pragma once

#include "protocol/Extension.h"
#include "protocol/ReceivedFile.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace tolvane {
class Connection;
}

namespace tolvane::extension {

// The receiving end of a transfer between two Tolvanes (the grammar is in protocol/Extension.h): the
// rest of an upload or a delivery after its command line, into folder, each step logged in the transfer
// log's words. Any size; the body goes on from what the part file of an earlier try holds when the
// sender's file begins with it, on that very part (ReceivedFile::Part); the file takes its name only
// when its digest is the sender's, else it stays a part and the stream is still in step. Returns the
// digest of a file that arrived so checked, else nothing. Throws as ReceivedFile::receive does, and when
// the start line or the digest line is none; the connection can't be trusted then.

// An upload: the offer of what name's part holds, hashed for the peer as far as extension::forPeer lets
// it, goes back to the sender through answer before the sender's start is read.
// progress, when given, hears how far a hash of the part that lasts has got.
QByteArray receiveUpload(Connection &connection, const QString &folder, const ReceivedFile::Log &log,
                         const std::function<void(const Offer &offer)> &answer,
                         const std::function<void(qint64 done, qint64 total)> &progress = {});
// A delivery: part is what was taken when the offer that went with its request was made (none when that
// name can't be stored here); a delivery of another name than its request's has nothing of it, and
// starts from 0 or fails.
QByteArray receiveDelivery(Connection &connection, const QString &folder, const ReceivedFile::Log &log,
                           std::shared_ptr<ReceivedFile::Part> part);

} // namespace tolvane::extension
