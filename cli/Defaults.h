#pragma once

#include <QString>

namespace tolvane::cli {

// The window's download folder: "Down/" beside the executable when that can be created and written,
// else "Down/" in the user's data folder. Created; ends in "/".
QString defaultDownPath();
// A folder given on the command line, made absolute, created with its parents, ending in "/"; empty
// when it can't be created.
QString preparedDownPath(const QString &folder);
// This machine's own address as the window shows it first: the IPv4 lookup of its host name, or
// "0.0.0.0".
QString localAddress();

} // namespace tolvane::cli
