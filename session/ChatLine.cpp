/*
 * Judges a chat line before it is sent: chatLineFault names the first fault it meets, length
 * before line breaks, and checkChatLine throws on it.
 */
#include "session/ChatLine.h"

#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"

namespace tolvane {

ChatLineFault chatLineFault(const QString &line)
{
    // Measured on the encoded bytes, since QString's own size counts UTF-16 units.
    if (wire::encode(line).size() > wire::MaxLineBytes)
        return ChatLineFault::TooLong;
    if (!wire::isOneLine(line))
        return ChatLineFault::LineBreak;
    return ChatLineFault::None;
}

void checkChatLine(const QString &line)
{
    switch (chatLineFault(line)) {
    case ChatLineFault::None:
        return;
    case ChatLineFault::TooLong:
        throw ProtocolError(logtext::lineTooLong(wire::encode(line).size()).toStdString());
    case ChatLineFault::LineBreak:
        wire::checkOneLine(line, QStringLiteral("chat line"));
    }
}

} // namespace tolvane
