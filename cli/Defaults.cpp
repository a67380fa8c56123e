#include "cli/Defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tolvane::cli {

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

QString defaultDownPath()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/Down/");
    if (usable(beside))
        return beside;
    const QString perUser =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Down/");
    QDir().mkpath(perUser);
    return perUser;
}

QString preparedDownPath(const QString &folder)
{
    const QString absolute = withSlash(QDir(folder).absolutePath());
    return QDir().mkpath(absolute) ? absolute : QString();
}

QString localAddress()
{
    char name[256] = {};
    if (::gethostname(name, 255) != 0)
        return QStringLiteral("0.0.0.0");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *entries = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &entries) != 0)
        return QStringLiteral("0.0.0.0");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(entries, &::freeaddrinfo);
    if (!entries || !entries->ai_addr)
        return QStringLiteral("0.0.0.0");
    const auto &address = *reinterpret_cast<const sockaddr_in *>(entries->ai_addr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&address.sin_addr.s_addr);
    return QString::asprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

} // namespace tolvane::cli
