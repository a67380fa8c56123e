#pragma once

#include <QString>

namespace tolvane::cli {

// A folder given on the command line, made absolute, created with its parents, ending in "/"; empty
// when it can't be created.
QString preparedDownPath(const QString &folder);

} // namespace tolvane::cli
