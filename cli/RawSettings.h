#pragma once

#include "raw/Escapes.h"
#include "raw/Rules.h"
#include "raw/SavedMessages.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace tolvane::cli {

// How serve and connect speak raw bytes: what the options asked for, the files already read.
struct RawSettings
{
    // Standard input goes byte for byte, as it is read (no escapes, no line ending of ours, no other
    // encoding, no repeats): the bytes piped in are the bytes sent, as nc sends them (serve's commands,
    // lines that begin with "/", are still found).
    bool passesInputThrough() const
    {
        return !escapes && !lineEndingGiven && encoding == raw::Encoding::Utf8 && !repeating;
    }

    enum class View { Bytes, Hex, Text };

    bool on = false;
    bool escapes = false;
    raw::LineEnding lineEnding = raw::LineEnding::Lf;
    // --eol was given: standard input is read as lines, each with that ending.
    bool lineEndingGiven = false;
    // Standard output: the bytes that arrive as they are, or entries as a dump shows them.
    View view = View::Bytes;
    // The dump file's form.
    bool hexDump = false;
    raw::Encoding encoding = raw::Encoding::Utf8;
    bool repeating = false;
    int repeatTimes = 1; // 0: until the next line, the end of input or a stop
    int intervalMs = 1000;
    std::vector<raw::SavedMessage> messages;
    std::vector<raw::Rule> rules;
    QString capturePath;
    QString dumpPath;
};

// The lines of standard input (InputLines::rawLine) as the bytes to send: with escapes read, in the
// encoding, with the line ending after each line. Not ok, with a status line saying why, when a line is
// malformed or holds a character the encoding can't; a line too long to be held whole is sent in pieces
// as it comes, but with escapes it is refused once and the rest of it is dropped (empty bytes).
class RawLines
{
public:
    // The longest line read with escapes (InputLines' pieces with escapes).
    static constexpr qsizetype MaxEscapedLine = 16 << 20;

    explicit RawLines(const RawSettings &settings) : m_settings(settings) {}
    raw::Parsed bytes(const QByteArray &line, bool whole);

private:
    const RawSettings &m_settings;
    bool m_dropping = false;
};

// "in 12 bytes, 1 message; out 0 bytes, 0 messages"
QString countsText(qint64 bytesIn, qint64 messagesIn, qint64 bytesOut, qint64 messagesOut);

} // namespace tolvane::cli
