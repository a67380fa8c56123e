/*
 * Reads a port from text: "65535" passes, "65536" and empty text give nothing.
 */
#include "session/PortText.h"

namespace tolvane {

std::optional<quint16> parsePort(const QString &text)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok, 10);
    if (!ok || value > 65535)
        return std::nullopt;
    return quint16(value);
}

} // namespace tolvane
