// A server connection fed by a fuzzed peer over a socketpair: chat, uploads, requests, size lines and
// long lines, then the peer's shutdown. Whatever the peer sends, files appear only inside the download
// folder, and nothing outside it changes.

#include "server/TcpServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct World
{
    QTemporaryDir root;
    QString down = root.path() + "/Down/";
    QString outside = root.path() + "/outside/";
    tolvane::TcpServer server;
    QStringList planted;

    World()
    {
        QDir().mkpath(down);
        QDir().mkpath(outside);
        QFile secret(outside + "secret");
        secret.open(QIODevice::WriteOnly);
        secret.write("secret");
        secret.close();
        QFile shared(down + "shared.txt");
        shared.open(QIODevice::WriteOnly);
        shared.write("shared bytes");
        shared.close();
        QFile::link(outside + "secret", down + "abs-out");
        ::symlink("../outside/secret", QFile::encodeName(down + "rel-out").constData());
        ::symlink("../outside", QFile::encodeName(down + "dir-out").constData());
        planted = entries(down);
        server.setDownPath(down);
        server.setWriteStallLimit(std::chrono::milliseconds(2000));
    }

    static QStringList entries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    void check() const
    {
        if (entries(root.path()) != QStringList{"Down", "outside"} || entries(outside) != QStringList{"secret"})
            std::abort();
        QFile secret(outside + "secret");
        if (!secret.open(QIODevice::ReadOnly) || secret.readAll() != "secret")
            std::abort();
    }

    // Keeps the folder small between inputs: only what was planted stays.
    void tidy() const
    {
        for (const QString &name : entries(down))
            if (!planted.contains(name))
                QFile::remove(down + name);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    world.server.setRelayToAll(size % 2 == 0);
    world.server.serveSocket(pair[0], QStringLiteral("10.0.0.1"));

    // Drain what the server sends back while the input goes in, so neither side waits on the other.
    std::thread drain([fd = pair[1]] {
        char sink[65536];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    });
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(pair[1], SHUT_WR);
    drain.join();
    ::close(pair[1]);
    while (!world.server.peerAddresses().isEmpty())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    world.check();
    world.tidy();
    return 0;
}
