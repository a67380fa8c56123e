/*
 * Runs a TcpServer for its operator: sets its TLS and sender book, starts and stops it, and
 * publishes or withdraws its announcement. m_fingerprint, filled only once the server has started,
 * is what isEncrypted() goes by, and with it the announcement and the push checks. A file push
 * takes two steps, preparePush to open and check and push to hand over; a folder is checked and
 * handed over in one.
 */
#include "session/ServerSession.h"

#include "discovery/Announcer.h"
#include "discovery/FoundServer.h"
#include "protocol/Extension.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "session/StatusText.h"

#include <QFileInfo>
#include <QSysInfo>

namespace tolvane {

ServerSession::ServerSession(TcpServer &server)
    : m_server(server), m_senders(std::make_shared<tls::KnownSenders>())
{
    setKnownSenders(*m_senders);
}

void ServerSession::setKnownSenders(tls::KnownSenders senders)
{
    // A new book each time, held by the callbacks too, so it lives as long as the server keeps
    // them. A reference taken earlier from senders() is to the former book.
    m_senders = std::make_shared<tls::KnownSenders>(std::move(senders));
    m_server.setSenderBook(TcpServer::SenderBook{
        [book = m_senders](const QString &fingerprint) { return book->isKnown(fingerprint); },
        [book = m_senders](const QString &fingerprint) {
            try {
                book->add(fingerprint);
            } catch (const std::exception &) {
                // Not written: the sender is taken this time all the same, and asked about again.
            }
        }});
}

ServerSession::~ServerSession()
{
    stop();
}

void ServerSession::start(quint16 port, const std::optional<tls::TlsIdentity> &identity)
{
    // The context has to be in place before the server listens; null makes it plain. Raw mode is
    // read here, so set it on the server before start.
    m_server.setTls(identity ? identity->serverContext(!m_server.isRaw()) : nullptr);
    // Cleared before the call that may throw, so a failed start doesn't leave isEncrypted() true
    // from an earlier run.
    m_fingerprint.clear();
    m_server.start(port);
    if (identity)
        m_fingerprint = identity->fingerprint();
    m_started = true;
    if (m_announce)
        announce();
}

void ServerSession::stop()
{
    // Cleared first, so setAnnouncing only stores its values from here on and the next start
    // publishes them.
    m_started = false;
    if (m_announcer)
        m_announcer->withdraw();
    m_server.stop();
}

void ServerSession::setAnnouncing(bool on, const QString &operatorName)
{
    // Only on or off counts as a change: a new name alone is stored and goes out with the next
    // announce().
    const bool changed = on != m_announce;
    m_announce = on;
    m_operatorName = operatorName;
    if (!m_started || !changed)
        return;
    if (on)
        announce();
    else if (m_announcer)
        m_announcer->withdraw();
}

void ServerSession::announce()
{
    // Reads the port, encryption and address as they are now, so start calls this only after the
    // server listens and m_fingerprint is set.
    announcer().publish({discovery::serviceName(m_operatorName, QSysInfo::machineHostName()), m_server.port(),
                         isEncrypted(), m_server.bindAddress()});
}

discovery::Announcer &ServerSession::announcer()
{
    if (m_announcer)
        return *m_announcer;
    // Connected before it is returned, so the outcome of the first publish already finds the
    // handlers. m_report is looked up when a signal arrives, so a report set later is used too.
    m_announcer = std::make_unique<discovery::Announcer>();
    // Emitted on the discovery's thread; the announcer lives in the session's, so these run there.
    QObject::connect(m_announcer.get(), &discovery::Announcer::announced, m_announcer.get(),
                     [this](const QString &name) {
                         if (m_report)
                             m_report(statustext::announced(name));
                     });
    QObject::connect(m_announcer.get(), &discovery::Announcer::unavailable, m_announcer.get(),
                     [this](bool noDaemon, const QString &reason) {
                         if (m_report)
                             m_report(statustext::announceOff(noDaemon ? statustext::noDaemon() : reason));
                     });
    return *m_announcer;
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
    // Raw: the bytes alone go, with no size line to hold them to a limit.
    if (!m_server.isRaw())
        wire::checkSendable(path, size, isEncrypted() ? extension::MaxBodySize : wire::MaxBodySize);
    return {std::move(file), namePart(path), size};
}

// moveToThread can only push an object away from the thread it belongs to, so call this on the
// thread that ran preparePush. With no thread of its own, the file can then be used from the
// server's.
void ServerSession::push(Push push, const std::optional<QString> &onlyAddress)
{
    // The server's operator thread reads and closes it.
    push.file->moveToThread(nullptr);
    m_server.pushFile(std::move(push.file), push.name, push.size, onlyAddress);
}

} // namespace tolvane

#include "protocol/TreeText.h"

namespace tolvane {

void ServerSession::pushFolder(const QString &path, const std::optional<QString> &onlyAddress)
{
    if (!QFileInfo(path).isDir())
        throw ProtocolError(logtext::cannotOpen(path, QStringLiteral("not a folder")).toStdString());
    // Both are tested because a raw server can be encrypted as well.
    if (!isEncrypted() || m_server.isRaw())
        throw ProtocolError(treetext::plainPeer().toStdString());
    m_server.pushFolder(path, onlyAddress);
}

} // namespace tolvane
