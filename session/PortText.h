#pragma once

#include <QString>

#include <optional>

namespace tolvane {

// A port box's or an option's text as a port, or nothing when it isn't a decimal number from 0 to 65535
// (spaces around it allowed).
std::optional<quint16> parsePort(const QString &text);

} // namespace tolvane
