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
    enum class View { Bytes, Hex, Text };

    bool on = false;
    bool escapes = false;
    raw::LineEnding lineEnding = raw::LineEnding::Lf;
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

// A line of standard input (without its LF, nor a CR before it) as the bytes to send: with escapes read,
// in the encoding, with the line ending after it. Not ok, with a status line saying why, when the line
// is malformed or holds a character the encoding can't.
raw::Parsed rawLineBytes(const QByteArray &line, const RawSettings &settings);

// "in 12 bytes, 1 message; out 0 bytes, 0 messages"
QString countsText(qint64 bytesIn, qint64 messagesIn, qint64 bytesOut, qint64 messagesOut);

} // namespace tolvane::cli
