#pragma once

#include "raw/Escapes.h"

#include <QString>

#include <vector>

namespace tolvane::raw {

struct SavedMessage
{
    enum class Form { Text, Hex }; // Text: escaped text (parseEscaped), Hex: parseHex
    QString name;
    Form form = Form::Text;
    QString content;
    int delayMs = 0; // wait before it when the list is sent as a sequence
};

Parsed bytesOf(const SavedMessage &message, Encoding encoding);

// The messages file and the setting share one form: one message a line, four fields separated by TAB:
// name, "text" or "hex", delay in ms, content; empty lines and lines starting with '#' are skipped.
// A bad line is refused with its number: "메시지 파일 3번째 줄: …".
struct MessagesParse
{
    std::vector<SavedMessage> messages;
    QString error;
    int errorLine = 0;
};
MessagesParse parseMessages(const QString &text);
// The messages file at path (UTF-8); error says why it can't be read too.
MessagesParse readMessagesFile(const QString &path);
// The same form, one line a message; a TAB or line break in a name or content is written so that it
// reads back as the same message.
QString formatMessages(const std::vector<SavedMessage> &messages);

} // namespace tolvane::raw
