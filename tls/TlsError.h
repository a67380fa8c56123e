#pragma once

#include "protocol/ProtocolError.h"

#include <QString>

namespace tolvane::tls {

// A failure of the encrypted layer: a key or certificate that can't be made or read, a handshake that
// fails, a server whose identity can't be trusted. what() is the text shown to the user.
class TlsError : public ProtocolError
{
public:
    explicit TlsError(const QString &text) : ProtocolError(text.toStdString()) {}
};

// The text of OpenSSL's most recent error on this thread (and clears its queue); empty when none.
QString lastSslError();

} // namespace tolvane::tls
