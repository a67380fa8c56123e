#pragma once

#include "protocol/ProtocolError.h"

#include <QString>

namespace tolvane {

// Opens a file a peer asked for, but only a regular file inside the download folder.
//
// A relative path resolves against the folder; an absolute one must lie inside it. "..", and links
// that lead out of the folder, are refused. The path is resolved against an open handle on the
// folder by the kernel, never by comparing strings after the fact.
class RequestedFile
{
public:
    // Refused: the request names something outside the folder or not a regular file.
    class Refused : public ProtocolError
    {
    public:
        using ProtocolError::ProtocolError;
    };

    // Returns an open read-only descriptor; throws Refused, or ProtocolError when the file can't be opened.
    static int open(const QString &folder, const QString &requested);
    // The same for a folder below the download folder, opened read-only as a directory.
    static int openFolder(const QString &folder, const QString &requested);

private:
    static int openInside(const QString &folder, const QString &requested, bool wantFolder);
};

} // namespace tolvane
