#pragma once

#include "tls/TlsConnector.h"

class QWidget;

namespace tolvane::TrustPrompt {

// The first connection to an encrypted server not seen before: its fingerprint, to compare with the one
// the server shows, and "신뢰하고 연결" / "취소". True to trust it.
bool askTrust(QWidget *parent, const tls::TlsConnector::Refusal &refusal);
// A server whose fingerprint is not the one remembered: the connection was refused. True when the user
// chose to forget the old fingerprint.
bool tellChanged(QWidget *parent, const tls::TlsConnector::Refusal &refusal);

} // namespace tolvane::TrustPrompt
