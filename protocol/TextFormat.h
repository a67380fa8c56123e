#pragma once

#include <QString>

namespace tolvane {

// A byte count as "#,##0": digits grouped by three with commas, no decimals.
QString sizeText(qint64 bytes);

// The text after the last "\", ":" or "/" of a path; the whole path when it has none of them.
// ("/" counts too: on this platform it is the folder separator.)
QString namePart(const QString &path);

// text as one line of a log: a C0 control character other than tab, and DEL, become their visible
// pictures (U+2400 to U+241F, U+2421), so text from a peer can never start a line of its own.
QString visibleLine(const QString &text);

} // namespace tolvane
