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

bool ServerConnection::end(Ending how)
{
    switch (how) {
    case Ending::NeverListed:
        connection.Disconnect();
        m_state = State::Closed;
        return true;
    case Ending::InputOver:
    case Ending::ReadingFailed:
        m_state = State::Draining;
        // What is queued for a peer whose input is over still goes, unless the connection was closed.
        if (how == Ending::InputOver && connection.isOpen())
            finishWriting();
        else
            abort();
        break;
    case Ending::WritingDropped:
        abort(); // its reading side ends too
        break;
    case Ending::WritingClosed:
        break;
    }
    if (m_sidesOpen.fetch_sub(1) != 1)
        return false;
    // Both sides are done. The socket closes when the last thread lets the peer go.
    m_state = State::Closed;
    return true;
}

} // namespace tolvane
