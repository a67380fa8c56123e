#pragma once

#include <QString>

#include <functional>
#include <thread>

namespace tolvane {

// The server's door: listens on its port, accepts on a thread of its own, and decides who may come in
// before a byte from them is read (the allow list, blocked addresses, the caps). A refused peer is
// closed at once; an admitted one is handed on with its address.
class Listener
{
public:
    using Admitted = std::function<void(int fd, const QString &address)>;
    using Refused = std::function<void(const QString &address, const QString &reason)>;

    Listener(Admitted admitted, Refused refused);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Asked first: false refuses the peer as not allowed. Set it while stopped.
    void setAdmission(std::function<bool(const QString &peerAddress)> admit) { m_admit = std::move(admit); }
    // Asked next: an empty answer admits the peer, any other is the reason it is refused for.
    void setAdmissionCheck(std::function<QString(const QString &peerAddress)> check)
    {
        m_check = std::move(check);
    }
    // The one local address (IPv4 or IPv6) the next start listens on; empty for every address.
    void setBindAddress(const QString &address) { m_bindAddress = address; }
    const QString &bindAddress() const { return m_bindAddress; }

    // Listens on port (0: a free one) and starts accepting. Throws ProtocolError on failure.
    void start(quint16 port);
    // Stops accepting; returns once the accept thread has ended. No peer is handed on after it.
    void stop();
    bool isListening() const { return m_listenFd >= 0; }
    quint16 port() const { return m_port; }

    // The admission of one connected socket, accepted here or given (its address read from it when
    // empty): handed on, or closed and reported.
    void admit(int fd, const QString &address = QString());
    // The peer's address in its one text form; 0.0.0.0 when the socket can't tell.
    static QString peerAddressText(int fd);

private:
    void acceptLoop();
    QString refusalFor(const QString &address) const;

    Admitted m_admitted;
    Refused m_refused;
    std::function<bool(const QString &)> m_admit;
    std::function<QString(const QString &)> m_check;
    QString m_bindAddress;
    quint16 m_port = 0;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::thread m_thread;
};

} // namespace tolvane
