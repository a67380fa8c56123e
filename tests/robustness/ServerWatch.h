/*
 * Runs a real server for a test and lets the test wait for what the server reports. Each signal
 * becomes one string, a prefix plus its text, appended to a list that is never trimmed, and
 * waiting means counting equal strings in it. Counts are therefore cumulative: to see a second
 * close from one address, wait for count 2.
 */
#pragma once

// A running server engine on loopback and what it reported, recorded from its own threads.

#include "server/TcpServer.h"
#include "support/RawPeer.h"
#include "support/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

class ServerWatch
{
public:
    ServerWatch()
    {
        using tolvane::TcpServer;
        auto record = [this](const QString &prefix) {
            return [this, prefix](const QString &text) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events << prefix + text;
                m_changed.notify_all();
            };
        };
        // Direct connections run the recorder on the emitting thread, hence its lock. Connecting
        // before start() lets no early event slip by.
        QObject::connect(&server, &TcpServer::messageLogged, &server, record("log "), Qt::DirectConnection);
        QObject::connect(&server, &TcpServer::connectionOpened, &server, record("open "), Qt::DirectConnection);
        QObject::connect(&server, &TcpServer::connectionClosed, &server, record("close "), Qt::DirectConnection);
        QObject::connect(&server, &TcpServer::pushFinished, &server, record("push done "), Qt::DirectConnection);
        server.setDownPath(down.path());
        server.start(0);
    }
    // The list and its mutex are declared after the server and so destroyed before it; stopping
    // first keeps late events off them.
    ~ServerWatch() { server.stop(); }

    bool waitFor(const QString &event, int count = 1, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_events.count(event) >= count; });
    }
    int count(const QString &event) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_events.count(event));
    }
    QStringList events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    RawPeer join(const std::string &from = "127.0.0.1")
    {
        RawPeer peer = RawPeer::connect(server.port(), from);
        // Only join() advances this count, so an earlier plain RawPeer::connect() from the same
        // address would let the wait end early.
        EXPECT_TRUE(waitFor("open " + QString::fromStdString(from), ++m_joined[from]));
        return peer;
    }

    TempDir down;
    tolvane::TcpServer server;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QStringList m_events;
    std::map<std::string, int> m_joined;
};

// Threads and resident memory of this process, from /proc.
inline long procStatus(const std::string &key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the key match whole; stol skips the blanks and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return -1;
}
