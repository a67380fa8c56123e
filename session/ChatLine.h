#pragma once

#include <QString>

namespace tolvane {

// What keeps a chat line (from the operator or the client's user, as the peer gets it) from any peer.
enum class ChatLineFault {
    None,
    // Longer than a line of the wire: the server would take the stream for broken and drop the sender.
    TooLong,
    // A line break or NUL: what follows would reach peers as lines of their own.
    LineBreak,
};
ChatLineFault chatLineFault(const QString &line);

// Throws ProtocolError with the window's text for the fault, if any.
void checkChatLine(const QString &line);

} // namespace tolvane
