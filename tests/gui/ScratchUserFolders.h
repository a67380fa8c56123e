#pragma once

#include <QByteArray>
#include <QTemporaryDir>

// Points the user's folders (configuration, cache, data, home) at a scratch folder for the whole run, so
// that a window under test never reads or writes the user's own settings. Call before the application
// object is made.
inline void useScratchUserFolders()
{
    static QTemporaryDir scratch;
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "HOME"})
        qputenv(variable, scratch.filePath(QString::fromLatin1(variable)).toUtf8());
}
