#pragma once

#include <QString>

namespace tolvane {

// A byte count as "#,##0": digits grouped by three with commas, no decimals.
QString sizeText(qint64 bytes);

// The text after the last "\", ":" or "/" of a path; the whole path when it has none of them.
// ("/" counts too: on this platform it is the folder separator.)
QString namePart(const QString &path);

} // namespace tolvane
