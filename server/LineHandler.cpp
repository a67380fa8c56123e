/*
 * Sorts a line by exact comparison with the known commands; whatever matches none is chat,
 * including an extension command from a peer without the extension.
 */
#include "server/LineHandler.h"

#include "protocol/Extension.h"
#include "protocol/FolderTree.h"
#include "protocol/WireText.h"

namespace tolvane {

LineHandler::Meaning LineHandler::meaning(const QByteArray &addressBytes, const QByteArray &line,
                                          bool extension)
{
    if (line == wire::CmdSendFile)
        return Meaning::Upload;
    if (line == wire::CmdRecvFile)
        return Meaning::Request;
    if (extension && line == extension::CmdFetch)
        return Meaning::Fetch;
    if (extension && line == extension::CmdSendFolder)
        return Meaning::Folder;
    if (extension && line == extension::CmdRecvFolder)
        return Meaning::FolderRequest;
    if (extension && line == extension::CmdFetchFolder)
        return Meaning::FolderFetch;
    // Checked after the commands, so a long address never stops one; a sum of exactly MaxLineBytes
    // is still relayed.
    if (addressBytes.size() + line.size() > wire::MaxLineBytes)
        return Meaning::TooLongToRelay;
    return Meaning::Chat;
}

} // namespace tolvane
