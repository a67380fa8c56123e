#include "session/ServerSession.h"

#include "protocol/Extension.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <QFileInfo>

namespace tolvane {

ServerSession::ServerSession(TcpServer &server) : m_server(server) {}

ServerSession::~ServerSession()
{
    stop();
}

void ServerSession::start(quint16 port, const std::optional<tls::TlsIdentity> &identity)
{
    m_server.setTls(identity ? identity->serverContext() : nullptr);
    m_fingerprint.clear();
    m_server.start(port);
    if (identity)
        m_fingerprint = identity->fingerprint();
}

void ServerSession::stop()
{
    m_server.stop();
}

QString ServerSession::fingerprint() const
{
    return m_fingerprint;
}

ServerSession::Push ServerSession::preparePush(const QString &path) const
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw ProtocolError(logtext::cannotOpen(path, file->errorString()).toStdString());
    const qint64 size = file->size();
    wire::checkSendable(path, size, isEncrypted() ? extension::MaxBodySize : wire::MaxBodySize);
    return {std::move(file), namePart(path), size};
}

void ServerSession::push(Push push, const std::optional<QString> &onlyAddress)
{
    // The server's operator thread reads and closes it.
    push.file->moveToThread(nullptr);
    m_server.pushFile(std::move(push.file), push.name, push.size, onlyAddress);
}

} // namespace tolvane
