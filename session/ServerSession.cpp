#include "session/ServerSession.h"

#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "tls/TlsServerFront.h"

#include <QFileInfo>

namespace tolvane {

ServerSession::ServerSession(TcpServer &server) : m_server(server) {}

ServerSession::~ServerSession()
{
    stop();
}

void ServerSession::setRefusalReport(std::function<void(const QString &, const QString &)> report)
{
    m_report = std::move(report);
}

void ServerSession::start(quint16 port, const std::optional<tls::TlsIdentity> &identity)
{
    m_front.reset();
    if (identity) {
        // Made before the server starts: it takes over every socket the server accepts.
        m_front = std::make_unique<tls::TlsServerFront>(m_server, *identity);
        if (m_report)
            m_front->setRefusalReport(m_report);
    }
    try {
        m_server.start(port);
    } catch (...) {
        m_front.reset();
        throw;
    }
}

void ServerSession::stop()
{
    if (m_front)
        m_front->stop();
    m_server.stop();
    // Only while the server is stopped: the front is its socket handoff until then.
    m_front.reset();
}

QString ServerSession::fingerprint() const
{
    return m_front ? m_front->fingerprint() : QString();
}

ServerSession::Push ServerSession::preparePush(const QString &path)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw ProtocolError(logtext::cannotOpen(path, file->errorString()).toStdString());
    const qint64 size = file->size();
    wire::checkSendable(path, size);
    return {std::move(file), namePart(path), size};
}

void ServerSession::push(Push push, const std::optional<QString> &onlyAddress)
{
    // The server's operator thread reads and closes it.
    push.file->moveToThread(nullptr);
    m_server.pushFile(std::move(push.file), push.name, push.size, onlyAddress);
}

} // namespace tolvane
