// The floor of an encrypted transfer: OpenSSL alone, one TLS 1.3 connection over loopback, set as the
// program sets its own (AES-128-GCM, many records to a read), with no protocol around the bytes.
#pragma once

#include <QtGlobal>

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace bench {

using Context = std::shared_ptr<SSL_CTX>;

// Throws with OpenSSL's own reason after what.
[[noreturn]] void sslFail(const std::string &what);

// A server context with a throwaway P-256 key and a self-signed certificate, made in memory, and a
// client context that takes it; both set as the program sets them.
Context floorServerContext();
Context floorClientContext();

// MiB/s of size bytes written with SSL_write by this thread and read with SSL_read by another, from
// the time the first byte is written until the reader has all of them. With source, the writer reads
// the bytes from that file; with target, the reader writes them into that new file (closed before the
// time is taken), the way an upload moves a file from one folder to another.
double floorRound(SSL_CTX *serverContext, SSL_CTX *clientContext, qint64 size, const std::string &source = {},
                  const std::string &target = {});

} // namespace bench
