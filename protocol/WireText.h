#pragma once

// Text on the wire is CP949 (Korean). Inside the program text is QString.
//
// Grammar of the wire (every line ends in CR LF; a body is N raw bytes):
//   chat (client -> server)     name " ＞ " message
//   chat (server -> client)     peer-address name " ＞ " message     (relay or echo)
//                               address-box name " ＞ " message      (the operator's line)
//   upload (client -> server)   ":파일 보내기"  name-part  N  <N bytes>
//   request (client -> server)  ":파일 받기"  path
//   delivery (server -> client) ":파일 받기"  name-part  N  <N bytes>
// A line is a command only when it equals a command text byte for byte.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <vector>

namespace tolvane::wire {

// ":파일 보내기" in CP949.
extern const QByteArray CmdSendFile;
// ":파일 받기" in CP949.
extern const QByteArray CmdRecvFile;
// " ＞ " (U+FF1E between two blanks) in CP949.
extern const QByteArray ChatSeparator;

// A chat line's text as the grammar above writes it: who speaks (a name, or an address and a name),
// ChatSeparator, then the message.
QString chatLine(const QString &speaker, const QString &message);

// Most bytes a line may hold before its CR LF: a receiver refuses a longer one (its limit counts the
// CR too).
inline constexpr qsizetype MaxLineBytes = 16383;

// Largest body that a size line can announce.
inline constexpr qint64 MaxBodySize = 2147483647;

// Whether text can stand as one line of the wire: CR or LF would end it early (and what follows would
// be read as lines of its own), and NUL cuts it short on many receivers.
bool isOneLine(const QString &text);
// Throws ProtocolError, saying why, when text is not one line; what says what the text is ("file name",
// "chat name", ...).
void checkOneLine(const QString &text, const QString &what);

// Throws ProtocolError, saying why, when the file at path can't be announced on the wire: its size does
// not fit the size line (up to max), or its name part is not one line.
void checkSendable(const QString &path, qint64 size, qint64 max = MaxBodySize);

// CP949 bytes of a text; a character that CP949 cannot carry becomes "?".
QByteArray encode(const QString &text);
// Text of CP949 bytes; a byte sequence that is not CP949 becomes U+FFFD.
QString decode(const QByteArray &bytes);
// The character of a two-byte CP949 sequence, or 0 when lead and trail are not one (a table filled once).
char16_t cp949Pair(unsigned char lead, unsigned char trail);
// Appends to out the same text as decode, in UTF-8.
void appendUtf8(const char *bytes, qsizetype size, QByteArray &out);

// Where received chat lines go to be shown, a batch at a time and as they came from the wire: each
// line reads as decode(prefix + line). Decoding waits until they are stored, in one step for the lot.
// The lines are views of the receiver's own buffers, valid only during the call.
using LineSink = std::function<void(const QByteArray &prefix, const std::vector<QByteArrayView> &lines)>;

// The size line's value, or -1 when the line is not a decimal number from 0 to max (2147483647 in the
// protocol every peer speaks).
qint64 parseSize(QByteArrayView line, qint64 max = MaxBodySize);

} // namespace tolvane::wire
