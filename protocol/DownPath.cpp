#include "protocol/DownPath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tolvane {

namespace {

QString withSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Permission bits don't tell everything (read-only mounts, root on a read-only file system), so try it.
bool usable(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    QTemporaryFile probe(folder + QStringLiteral(".probe-XXXXXX"));
    return probe.open();
}

} // namespace

QString chooseDownPath(const QString &preferred, const QString &fallback)
{
    if (usable(withSlash(preferred)))
        return withSlash(preferred);
    QDir().mkpath(withSlash(fallback));
    return withSlash(fallback);
}

QString defaultDownPath()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/Down/");
    const QString perUser =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Down/");
    return chooseDownPath(beside, perUser);
}

QString localAddress()
{
    const QString none = QStringLiteral("0.0.0.0");
    // The classic lookup of this host's own name, IPv4 only. getaddrinfo rather than gethostbyname
    // because two lookups may run at the same time.
    char name[256] = {};
    if (::gethostname(name, 255) != 0)
        return none;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    addrinfo *entries = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &entries) != 0)
        return none;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(entries, &::freeaddrinfo);
    if (!entries || !entries->ai_addr)
        return none;
    const auto &address = *reinterpret_cast<const sockaddr_in *>(entries->ai_addr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&address.sin_addr.s_addr);
    return QString::asprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

} // namespace tolvane
