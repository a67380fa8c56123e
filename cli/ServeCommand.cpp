#include "cli/ServeCommand.h"

#include "cli/Defaults.h"
#include "cli/Handoff.h"
#include "cli/HostPort.h"
#include "cli/InputLines.h"
#include "cli/LinePrinter.h"
#include "cli/RawRepeats.h"
#include "cli/RawTraffic.h"
#include "cli/SendersCommand.h"
#include "cli/Usage.h"
#include "protocol/DownPath.h"
#include "protocol/LogText.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "raw/Sending.h"
#include "server/PeerLimits.h"
#include "server/TcpServer.h"
#include "session/ServerSession.h"
#include "session/StatusText.h"
#include "session/StopSignals.h"
#include "tls/TlsError.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <utility>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace tolvane::cli {

ServeCommand::ServeCommand(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_ownAddress(localAddress()),
      // In raw mode standard output carries the traffic alone.
      m_printer(new LinePrinter(m_settings.raw.on ? stderr : stdout, this)), m_server(new TcpServer(this)),
      m_session(std::make_unique<ServerSession>(*m_server)), m_input(new InputLines(STDIN_FILENO, this)),
      m_handoff(new Handoff(this))
{
    m_printer->setTimestamps(m_settings.timestamps);
    m_server->setDownPath(m_settings.downPath);
    m_server->setRelayToAll(m_settings.relayToAll);
    m_server->setBindAddress(m_settings.bindAddress);
    m_server->setLoops(m_settings.threads);
    if (!m_settings.allow.isEmpty())
        m_server->setAdmission(
            [allow = m_settings.allow](const QString &peer) { return allow.admits(peer); });
    if (!m_settings.deny.isEmpty() || m_settings.maxPeers > 0 || m_settings.maxPerAddress > 0) {
        m_limits = std::make_unique<PeerLimits>();
        if (!m_settings.deny.isEmpty())
            m_limits->setBlocked([deny = m_settings.deny](const QString &peer) { return deny.admits(peer); });
        m_limits->setMaxPeers(m_settings.maxPeers);
        m_limits->setMaxPerAddress(m_settings.maxPerAddress);
        m_limits->watch(*m_server);
    }

    // The known-senders file is the session's, the one the window reads.
    if (m_settings.senders != Senders::Any)
        m_server->setSenderPolicy(TcpServer::SenderPolicy::Known);
    if (m_settings.senders == Senders::Ask)
        connect(
            m_server, &TcpServer::senderIdentified, this,
            [printer = m_printer](const QString &peer, const QString &fingerprint, bool known) {
                if (!known && !fingerprint.isEmpty())
                    printer->print(acceptSenderLine(peer, fingerprint));
            },
            Qt::DirectConnection);

    // Everything the server reports comes from its own threads, straight to the printer, which keeps the
    // order they happened in and never makes a server thread wait for the event loop.
    LinePrinter *printer = m_printer;
    connect(
        m_server, &TcpServer::connectionOpened, this,
        [printer](const QString &peer) { printer->print(statustext::peerJoined(peer)); },
        Qt::DirectConnection);
    connect(
        m_server, &TcpServer::connectionClosed, this,
        [printer](const QString &peer) { printer->print(statustext::peerLeft(peer)); }, Qt::DirectConnection);
    // Raw connections speak no protocol at all: which one is no news.
    if (!m_settings.raw.on)
        connect(
            m_server, &TcpServer::peerProtocol, this,
            [printer](const QString &peer, bool extension) {
                printer->print(statustext::peerProtocol(peer, extension));
            },
            Qt::DirectConnection);
    connect(
        m_server, &TcpServer::connectionRefused, this,
        [printer](const QString &peer, const QString &reason) {
            printer->print(statustext::peerRefused(peer, reason));
        },
        Qt::DirectConnection);
    connect(
        m_server, &TcpServer::transferEnded, this,
        [printer](const QString &peer, bool incoming, qint64 bytes, qint64 elapsedMs, bool complete) {
            printer->print(statustext::peerTransferEnded(peer, incoming, bytes, elapsedMs, complete));
        },
        Qt::DirectConnection);
    connect(
        m_server, &TcpServer::messageLogged, this,
        [printer](const QString &line) { printer->print(visibleLine(line)); }, Qt::DirectConnection);
    // The end of each send comes from a server thread, handed over with a copy of its own: in raw
    // mode there is one for every line typed.
    connect(
        m_server, &TcpServer::chatFinished, this,
        [this](const QString &e) {
            m_handoff->post([this, e = QString(e.constData(), e.size())] {
                if (!e.isEmpty())
                    error(e);
                if (m_settings.raw.on)
                    sentToPeers();
            });
        },
        Qt::DirectConnection);
    connect(m_server, &TcpServer::pushFinished, this, [this](const QString &e) {
        if (!e.isEmpty())
            error(e);
    });

    if (m_settings.raw.on) {
        m_server->setRaw(true);
        m_traffic = std::make_unique<RawTraffic>(m_settings.raw);
        m_lines = std::make_unique<RawLines>(m_settings.raw);
        m_input->setRaw(true, m_settings.raw.escapes ? RawLines::MaxEscapedLine : InputLines::MaxPiece);
        // Typed bytes go as they are; the operator's commands are lines that begin with "/".
        m_input->setPassThrough(m_settings.raw.passesInputThrough());
        m_input->setCommands(true);
        connect(m_input, &InputLines::rawLine, this, &ServeCommand::operatorBytes);
        // The lines of one read go to the peers together: one send for many short lines.
        connect(m_input, &InputLines::readDone, this, &ServeCommand::flushTyped);
        if (m_settings.raw.repeating)
            m_repeats = std::make_unique<RawRepeats>(m_traffic->scheduler(), *m_handoff,
                                                     m_settings.raw.repeatTimes, m_settings.raw.intervalMs,
                                                     [this](const QByteArray &bytes) { sendToPeers(bytes); });
    }
    connect(m_input, &InputLines::line, this, &ServeCommand::operatorLine);
    auto *stopSignals = new StopSignals({SIGINT, SIGTERM}, nullptr, this);
    connect(stopSignals, &StopSignals::received, this, &ServeCommand::stop);
}

ServeCommand::~ServeCommand()
{
    m_server->disconnect(this);
    m_repeats.reset();
    if (m_traffic)
        m_traffic->release();
    m_session->stop();
    {
        std::lock_guard lock(m_sequencesMutex);
        m_sequencesEnded = true;
    }
    m_sequences.clear();
    m_traffic.reset();
}

int ServeCommand::exec()
{
    std::optional<tls::TlsIdentity> identity;
    const auto tlsFailed = [this](const std::exception &e) {
        error(QStringLiteral("cannot set up TLS: %1").arg(oneLine(QString::fromUtf8(e.what()))));
        return exitcode::Failed;
    };
    if (m_settings.tls) {
        try {
            identity = m_settings.tlsCertificate.isEmpty()
                           ? tls::TlsIdentity::loadOrCreate(tls::dataFolder())
                           : tls::TlsIdentity::load(m_settings.tlsCertificate, m_settings.tlsKey);
        } catch (const std::exception &e) {
            return tlsFailed(e);
        }
    }
    if (m_traffic) {
        QString why;
        const bool started = m_traffic->start(
            [server = m_server](quint64 stream, const QByteArray &answer) {
                // Bytes of its own for the peer's loop: the rule's answer is shared by every peer.
                return server->sendBytesTo(stream, QByteArray(answer.constData(), answer.size()),
                                           traffic::Origin::Rule);
            },
            &why);
        if (!started) {
            error(why);
            return exitcode::Failed;
        }
        if (!m_settings.raw.messages.empty())
            m_traffic->setStreamHooks([this](const traffic::Stream &stream) { peerOpened(stream.id); },
                                      [this](quint64 stream) { peerClosed(stream); });
        m_server->setTrafficSink(m_traffic->sink());
    }
    m_session->setAnnouncing(m_settings.announce, m_settings.name);
    // Comes once the daemon has answered, after the lines of the start.
    m_session->setAnnounceReport([printer = m_printer](const QString &line) { printer->print(line); });
    try {
        m_session->start(m_settings.port, identity);
    } catch (const tls::TlsError &e) {
        return tlsFailed(e);
    } catch (const std::exception &e) {
        const QString where =
            m_settings.bindAddress.isEmpty() ? QString() : m_settings.bindAddress + QLatin1Char(' ');
        error(QStringLiteral("cannot listen on %1port %2: %3")
                  .arg(where)
                  .arg(m_settings.port)
                  .arg(oneLine(QString::fromLocal8Bit(e.what()))));
        return exitcode::Failed;
    }
    m_printer->print(statustext::connected());
    // Port 0 lets the system pick one; say which, so that peers can find it.
    m_printer->print(QStringLiteral("listening on port %1").arg(m_server->port()));
    if (m_session->isEncrypted())
        m_printer->print(tls::fingerprintLine(m_session->fingerprint()));
    m_input->start();
    return QCoreApplication::exec();
}

void ServeCommand::operatorLine(const QString &line)
{
    if (m_stopped)
        return;
    // What was typed before a command goes before it.
    flushTyped();
    if (line.startsWith(QStringLiteral("//"))) {
        chat(line.mid(1));
        return;
    }
    if (!line.startsWith(QLatin1Char('/'))) {
        chat(line);
        return;
    }
    const QString word = line.section(QLatin1Char(' '), 0, 0);
    if (word == QStringLiteral("/send") && line.size() > word.size() + 1)
        push(line.mid(word.size() + 1));
    else if (line == QStringLiteral("/peers"))
        listPeers();
    else if (line == QStringLiteral("/quit"))
        stop();
    else
        error(QStringLiteral("unknown command %1 (/send PATH, /peers, /quit; // begins a chat line with /)")
                  .arg(visibleLine(word)));
}

void ServeCommand::operatorBytes(const QByteArray &line, bool whole)
{
    if (m_stopped)
        return;
    if (m_settings.raw.passesInputThrough()) {
        // The input found the commands already: these are bytes alone.
        sendRaw(line, false);
        return;
    }
    // The operator's commands as without --raw (a whole line, from its start); every other line is
    // bytes for the peers.
    const bool lineStart = !m_inLine;
    m_inLine = !whole;
    if (lineStart && whole && line.startsWith('/') && !line.startsWith("//")) {
        // What was typed before the command goes before it.
        flushTyped();
        operatorLine(QString::fromUtf8(line));
        return;
    }
    sendRaw(lineStart && line.startsWith("//") ? line.mid(1) : line, whole);
}

void ServeCommand::sendRaw(const QByteArray &line, bool whole)
{
    const raw::Parsed parsed = m_lines->bytes(line, whole);
    if (!parsed.ok) {
        error(parsed.error);
        return;
    }
    if (parsed.bytes.isEmpty())
        return;
    if (m_repeats) {
        m_repeats->add(parsed.bytes);
        return;
    }
    m_typed += parsed.bytes;
    if (m_typed.size() >= MaxTypedBatch)
        flushTyped();
}

void ServeCommand::flushTyped()
{
    if (!m_typed.isEmpty())
        sendToPeers(std::exchange(m_typed, QByteArray()));
}

void ServeCommand::sendToPeers(const QByteArray &bytes)
{
    // Each send tells its end once every peer has had it (at once when there is none): standard input
    // waits while much of it is still to be written, so its size never sets the memory.
    m_unsent.push_back(bytes.size());
    m_unsentBytes += bytes.size();
    if (m_unsentBytes > MaxUnsent && !m_inputPaused) {
        m_inputPaused = true;
        m_input->setPaused(true);
    }
    m_server->sendBytes(bytes, std::nullopt);
}

void ServeCommand::sentToPeers()
{
    if (m_unsent.empty())
        return;
    m_unsentBytes -= m_unsent.front();
    m_unsent.pop_front();
    if (m_inputPaused && m_unsentBytes <= MaxUnsent / 4) {
        m_inputPaused = false;
        m_input->setPaused(false);
    }
}

void ServeCommand::peerOpened(quint64 stream)
{
    std::vector<std::pair<QByteArray, int>> items;
    for (const raw::SavedMessage &message : m_settings.raw.messages)
        items.emplace_back(raw::bytesOf(message, m_settings.raw.encoding).bytes, message.delayMs);
    TcpServer *server = m_server;
    auto sending = std::make_unique<raw::Sending>(
        m_traffic->scheduler(),
        [server, stream](const QByteArray &bytes) {
            return server->sendBytesTo(stream, QByteArray(bytes.constData(), bytes.size()),
                                       traffic::Origin::Typed);
        },
        [](int, int) {}, [](bool) {});
    raw::Sending *started = sending.get();
    std::lock_guard lock(m_sequencesMutex);
    if (m_sequencesEnded)
        return;
    m_sequences[stream] = std::move(sending);
    started->sequence(std::move(items));
}

void ServeCommand::peerClosed(quint64 stream)
{
    std::unique_ptr<raw::Sending> ended;
    {
        std::lock_guard lock(m_sequencesMutex);
        const auto found = m_sequences.find(stream);
        if (found == m_sequences.end())
            return;
        ended = std::move(found->second);
        m_sequences.erase(found);
    }
    // Waits for a send under way, outside the lock.
    ended.reset();
}

void ServeCommand::chat(const QString &message)
{
    const QString line = wire::chatLine(m_ownAddress + m_settings.name, message);
    if (const QString fault = chatLineFaultText(line); !fault.isEmpty()) {
        error(fault);
        return;
    }
    m_printer->print(visibleLine(line));
    m_server->sendChat(line, std::nullopt);
}

void ServeCommand::push(const QString &path)
{
    if (QFileInfo(path).isDir()) {
        // As its tree, to the Tolvanes among the peers; each plain peer is told of with a line.
        try {
            m_session->pushFolder(path, std::nullopt);
        } catch (const std::exception &e) {
            error(QStringLiteral("cannot send %1: %2")
                      .arg(visibleLine(path), oneLine(QString::fromUtf8(e.what()))));
        }
        return;
    }
    if (!QFileInfo(path).isFile()) {
        error(noSuchFile(path));
        return;
    }
    ServerSession::Push prepared;
    try {
        prepared = m_session->preparePush(path);
    } catch (const std::exception &e) {
        error(QString::fromStdString(e.what()));
        return;
    }
    m_printer->print(visibleLine(logtext::fileName(prepared.name)));
    m_printer->print(logtext::fileSize(prepared.size));
    m_session->push(std::move(prepared), std::nullopt);
}

void ServeCommand::listPeers()
{
    for (const TcpServer::PeerTraffic &peer : m_server->peerTraffic())
        m_printer->print(hostPortText(peer.address, peer.port) + QLatin1Char(' ') +
                         countsText(peer.counts.bytesIn, peer.counts.messagesIn, peer.counts.bytesOut,
                                    peer.counts.messagesOut));
}

void ServeCommand::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_repeats)
        m_repeats->stop();
    if (m_traffic)
        m_traffic->release();
    // Closes every connection and returns when each thread has ended; what they log on the way out is
    // printed before the last line.
    m_session->stop();
    if (m_traffic) {
        {
            std::lock_guard lock(m_sequencesMutex);
            m_sequencesEnded = true;
        }
        m_sequences.clear();
        m_traffic->finish();
    }
    m_printer->print(statustext::disconnected());
    m_printer->flush();
    QCoreApplication::exit(exitcode::Ok);
}

void ServeCommand::error(const QString &text)
{
    // Log lines printed earlier are written out first, so on a shared terminal the error appears
    // after them. If the output is stalled, flush() gives up and the error is written anyway.
    m_printer->flush();
    std::fprintf(stderr, "%s: %s\n", qPrintable(programName()), oneLine(text).toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace tolvane::cli
