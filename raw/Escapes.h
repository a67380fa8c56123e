#pragma once

// Raw bytes as the user types them and as they are shown.
//
// Typed text (the send box, a saved message, a rule's answer):
//   \r \n \t \\ \0       CR, LF, TAB, backslash, NUL
//   \xHH                 the byte HH (two hex digits, either case)
//   any other character  its bytes in the chosen encoding
// Hex entry: pairs of hex digits, spaces allowed between bytes ("48 65 6c", "48656c").

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace tolvane::raw {

enum class Encoding { Utf8, Cp949, Latin1 };

// "UTF-8", "CP949", "Latin-1": as the choice and the settings name an encoding.
QString encodingName(Encoding encoding);
// The encoding of a name (encodingName's, or "utf8", "cp949", "euc-kr", "latin1", "iso-8859-1", any
// case); nothing for another name.
std::optional<Encoding> encodingFromName(const QString &name);

// A typed text turned into bytes, or where it is malformed.
struct Parsed
{
    QByteArray bytes;
    bool ok = true;
    int errorAt = -1; // index (0-based, in QChars) of the first malformed character
    QString error; // a Korean status line saying what and where, e.g. "잘못된 이스케이프: 5번째 글자 \q"
};

// Escapes \r \n \t \\ \0 \xHH (two hex digits, either case); every other character is encoded with
// encoding. Malformed: an unknown escape, \x without two hex digits, a backslash at the end, a
// character the encoding can't hold.
Parsed parseEscaped(const QString &text, Encoding encoding = Encoding::Utf8);

// Hex entry: pairs of hex digits, with any spaces between bytes ("48 65 6c 6c 6f", "48656c"); an odd
// digit count or a non-hex character is malformed.
Parsed parseHex(const QString &text);

enum class LineEnding { None, Lf, CrLf };
QByteArray lineEndingBytes(LineEnding ending);

// Bytes shown as text: what the encoding decodes and prints shows as itself; \r \n \t \\ \0 as those
// escapes, every other byte (control characters, invalid sequences) as \xHH. With breakLines, a real
// line break follows each \n shown, so a text reply reads as lines.
QString showEscaped(QByteArrayView bytes, Encoding encoding, bool breakLines = true);

// Bytes as an escaped text that parseEscaped(…, Latin1) turns back into exactly these bytes.
QString toEscapedText(QByteArrayView bytes);

// A hex dump: one line per 16 bytes, "OOOOOOOO  hh hh … hh  |text|" (offset from firstOffset as 8 hex
// digits, the bytes in hex with an extra space after the 8th, then the printable ASCII with '.').
QStringList hexDumpLines(QByteArrayView bytes, qint64 firstOffset = 0);

// "48 65 6c" (what Copy gives in hex).
QString hexBytes(QByteArrayView bytes);

} // namespace tolvane::raw
