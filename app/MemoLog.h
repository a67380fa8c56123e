#pragma once

#include "protocol/TextFormat.h"

#include <QString>

class QPlainTextEdit;

namespace tolvane {

// Adds text as the new last line of a log memo. Lines are never removed.
void appendLine(QPlainTextEdit *memo, const QString &text);

// sizeText() and namePart() come with protocol/TextFormat.h.

} // namespace tolvane
