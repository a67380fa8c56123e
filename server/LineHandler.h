#pragma once

#include <QByteArray>

namespace tolvane {

// What a whole line from a peer means to the server, decided from the line alone, as the framing
// decides where a line ends: the connection then does what it says (relays, starts a transfer, logs).
class LineHandler
{
public:
    enum class Meaning {
        // Relayed with the peer's address in front.
        Chat,
        // A chat line that with the address in front would no longer fit in a line of the wire: every
        // reader would refuse it and go, so it is logged and goes to nobody.
        TooLongToRelay,
        // The peer sends a file: its name, size and body follow.
        Upload,
        // The peer asks for a file: its path follows.
        Request,
        // Both ends speak the protocol of two Tolvanes: the peer fetches a file the operator pushed; its
        // number and its offer follow.
        Fetch,
        // Both ends speak the protocol of two Tolvanes: the peer sends a folder; its name and time
        // follow, then its entries.
        Folder,
        // Both ends speak the protocol of two Tolvanes: the peer asks for a folder; its path follows.
        FolderRequest,
        // Both ends speak the protocol of two Tolvanes: the peer fetches a folder the operator pushed;
        // its number follows.
        FolderFetch,
    };

    // line without its CR LF; addressBytes, what goes in front of it when it is relayed; extension: the
    // peer speaks the protocol of two Tolvanes (protocol/Extension.h).
    static Meaning meaning(const QByteArray &addressBytes, const QByteArray &line, bool extension = false);
};

} // namespace tolvane
