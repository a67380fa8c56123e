#include "protocol/VerifiedReceive.h"

#include "protocol/Connection.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"

namespace tolvane::extension {

namespace {

// The rest of the message once the part it may go on with is known: the sender's start, the body and
// the digest.
QByteArray receiveRest(Connection &connection, const QString &folder, const ReceivedFile::Log &log,
                       const ReceivedFile::Head &head, std::shared_ptr<ReceivedFile::Part> part)
{
    const Offer offer = part ? part->offer() : Offer{0, Sha256().hex()};
    Sha256 digest = part ? part->held() : Sha256();
    const QByteArray startLine = connection.ReadLine();
    const qint64 from = parseStart(startLine, offer);
    if (from < 0 || from > head.size)
        throw ProtocolError("'" + startLine.toStdString() + "' is not where the file goes on from");
    if (from == 0)
        digest = Sha256();
    ReceivedFile::Reservation room = ReceivedFile::checkSpace(folder, head.size - from, log);
    ReceivedFile received(folder, head.name, std::move(part));
    // Hashed beside the transfer, going on from what the part held.
    Sha256Beside hashing(digest);
    if (from > 0) {
        try {
            received.adoptPart(from);
        } catch (const std::exception &) {
            received.abandon(log);
            throw;
        }
        log(logtext::resumedFrom(from));
    }
    received.readBody(connection, head.size, room, log, from, &hashing);
    const QByteArray told = connection.ReadLine();
    if (!isDigest(told))
        throw ProtocolError("'" + told.toStdString() + "' is not a SHA-256 digest");
    const QByteArray arrived = hashing.hex();
    if (told != arrived) {
        // The bytes are not the sender's file: kept as a part, never under the file's name.
        log(logtext::digestMismatch(QString::fromLatin1(arrived), QString::fromLatin1(told)));
        log(logtext::location(received.keepPartial()));
        return QByteArray();
    }
    log(logtext::location(received.settle()));
    log(logtext::digest(QString::fromLatin1(arrived)));
    log(logtext::received());
    return arrived;
}

} // namespace

QByteArray receiveUpload(Connection &connection, const QString &folder, const ReceivedFile::Log &log,
                         const std::function<void(const Offer &offer)> &answer,
                         const std::function<void(qint64 done, qint64 total)> &progress)
{
    const ReceivedFile::Head head = ReceivedFile::readHead(connection, MaxBodySize, log);
    // The part is taken when the offer is made, and it is the one written on.
    Bound bound = forPeer(connection);
    bound.progress = progress;
    std::shared_ptr<ReceivedFile::Part> part = ReceivedFile::Part::take(folder, head.name, head.size, bound);
    answer(part->offer());
    return receiveRest(connection, folder, log, head, std::move(part));
}

QByteArray receiveDelivery(Connection &connection, const QString &folder, const ReceivedFile::Log &log,
                           std::shared_ptr<ReceivedFile::Part> part)
{
    const ReceivedFile::Head head = ReceivedFile::readHead(connection, MaxBodySize, log);
    if (part && part->name() != head.name)
        part = nullptr;
    return receiveRest(connection, folder, log, head, std::move(part));
}

} // namespace tolvane::extension
