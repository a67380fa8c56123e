#pragma once

// Plain POSIX sockets on loopback that speak bytes, so tests never need project code on the far side.

#include <QByteArray>

#include <chrono>
#include <string>

using namespace std::chrono_literals;

class RawPeer
{
public:
    RawPeer() = default;
    explicit RawPeer(int fd) : m_fd(fd) {}
    ~RawPeer();
    RawPeer(RawPeer &&other) noexcept;
    RawPeer &operator=(RawPeer &&other) noexcept;

    // Connects to 127.0.0.1:port, optionally from a given local loopback address (e.g. "127.0.0.2").
    static RawPeer connect(quint16 port, const std::string &fromAddress = {});

    bool isValid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void send(const QByteArray &bytes);
    void sendLine(const QByteArray &text) { send(text + "\r\n"); }
    // Reads until exactly n bytes arrived or the timeout passed; returns what arrived.
    QByteArray receive(qsizetype n, std::chrono::milliseconds timeout = 5s);
    // Reads one line (without CR LF); empty with timedOut() set when none came in time.
    QByteArray receiveLine(std::chrono::milliseconds timeout = 5s);
    // Reads everything until the peer closes or the timeout passes.
    QByteArray receiveAll(std::chrono::milliseconds timeout = 5s);
    // True when the peer has closed (reads give end of file) within the timeout.
    bool waitClosed(std::chrono::milliseconds timeout = 5s);
    bool timedOut() const { return m_timedOut; }
    void shutdownWrite();
    // Closes with a reset (SO_LINGER 0).
    void reset();
    void close();
    // Shrinks the receive buffer (before connecting data flows) so a peer that never reads fills up fast.
    void setReceiveBuffer(int bytes);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    QByteArray m_pending;
    bool m_timedOut = false;
    bool m_eof = false;
};

// A listening socket on 127.0.0.1 with a free port.
class RawListener
{
public:
    RawListener();
    ~RawListener();
    quint16 port() const { return m_port; }
    RawPeer accept(std::chrono::milliseconds timeout = 5s);

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A free TCP port on 127.0.0.1 (closed again before returning).
quint16 freePort();
