#include "server/ServerConnection.h"

#include "protocol/ProtocolError.h"
#include "server/Sender.h"

namespace tolvane {

void ServerConnection::startWriting()
{
    // The sender keeps the peer, and so its socket, until it is done with its queue.
    sender->add(outbox, shared_from_this());
}

void ServerConnection::finishWriting()
{
    sender->finish(outbox);
}

void ServerConnection::abort()
{
    connection.Disconnect();
    sender->remove(outbox, QString::fromLatin1(errors::ConnectionClosedGracefully));
}

} // namespace tolvane
