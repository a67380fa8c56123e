#pragma once

#include "server/TcpServer.h"

#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>

// What a server reported, recorded from its own threads as one list of texts: "log LINE", "open PEER",
// "close PEER", "chat done ERROR", "push done ERROR", "handshake PEER" and "handshake done PEER" for an
// encrypted peer's handshake, and for a refusal both "refused PEER" and "refused PEER REASON". Make it before the server starts and stop the server before it goes.
class ServerEvents
{
public:
    explicit ServerEvents(tolvane::TcpServer &server)
    {
        using tolvane::TcpServer;
        const auto record = [this](const char *kind) {
            return [this, kind](const QString &text) { add(QLatin1String(kind) + text); };
        };
        const auto direct = Qt::DirectConnection;
        QObject::connect(&server, &TcpServer::messageLogged, &server, record("log "), direct);
        QObject::connect(&server, &TcpServer::connectionOpened, &server, record("open "), direct);
        QObject::connect(&server, &TcpServer::connectionClosed, &server, record("close "), direct);
        QObject::connect(&server, &TcpServer::chatFinished, &server, record("chat done "), direct);
        QObject::connect(&server, &TcpServer::pushFinished, &server, record("push done "), direct);
        QObject::connect(&server, &TcpServer::handshakeStarted, &server, record("handshake "), direct);
        QObject::connect(&server, &TcpServer::handshakeEnded, &server, record("handshake done "), direct);
        QObject::connect(
            &server, &TcpServer::connectionRefused, &server,
            [this](const QString &peer, const QString &reason) {
                add("refused " + peer);
                add("refused " + peer + " " + reason);
            },
            direct);
    }
    void add(const QString &event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events << event;
        m_changed.notify_all();
    }
    // Waits until count events equal to event have been recorded.
    bool waitFor(const QString &event, int count = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.count(event) >= count; });
    }
    // A copy of its own, down to the characters, so nothing is shared with the recording threads.
    QStringList all() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList copy;
        for (const QString &e : m_events)
            copy << QString(e.unicode(), e.size());
        return copy;
    }
    // The log lines alone, without their "log ".
    QStringList logs() const
    {
        QStringList lines;
        for (const QString &e : all())
            if (e.startsWith(QLatin1String("log ")))
                lines << e.mid(4);
        return lines;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QStringList m_events;
};
