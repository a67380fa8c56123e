#pragma once

#include <QString>

namespace tolvane {

// A byte count as "#,##0": digits grouped by three with commas, no decimals.
QString sizeText(qint64 bytes);

// The text after the last "\", ":" or "/" of a path; the whole path when it has none of them.
// ("/" counts too: on this platform it is the folder separator.)
QString namePart(const QString &path);

// text as one line of a log, as visibleText shows it but for tabs, which stay: a control character
// becomes its picture (U+2400 to U+241F, U+2421), so text from a peer can never start a line of its
// own, and a direction override or other character of shownAsSymbol shows as "<U+XXXX>".
QString visibleLine(const QString &text);

// Whether visibleText shows c as a symbol: a C0 control character (tab, CR and LF too), DEL, a C1
// control character, a line or paragraph separator, or a format character (the direction marks,
// embeddings, overrides and isolates among them), all of which draw nothing or move the text around
// them. The zero-width joiner and non-joiner are drawn as themselves: scripts and emoji need them, and
// they neither break a line nor reorder it.
bool shownAsSymbol(char32_t c);

// text from outside (a name a server announces, say) shown as what it is, on one line: a C0 control
// character and DEL as their pictures, as visibleLine shows them, and every other character of
// shownAsSymbol as "<U+XXXX>", as less shows it.
QString visibleText(const QString &text);

} // namespace tolvane
