#include "protocol/ReceivedFile.h"

#include "protocol/Connection.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace tolvane {

namespace {
const QString PartSuffix = QStringLiteral(".part");
}

QString ReceivedFile::storedName(const QString &peerName)
{
    const QString name = namePart(peerName);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw ProtocolError("Refused file name: " + peerName.toStdString());
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            throw ProtocolError("Refused file name: control character");
    }
    if ((name + PartSuffix).toUtf8().size() > NAME_MAX)
        throw ProtocolError("Refused file name: too long");
    return name;
}

void ReceivedFile::receive(Connection &connection, const QString &folder,
                           const std::function<void(const QString &)> &log)
{
    const QString name = wire::decode(connection.ReadLine());
    log(QStringLiteral(":파일명 - ") + name);
    const QByteArray sizeLine = connection.ReadLine();
    const qint64 size = wire::parseSize(sizeLine);
    if (size < 0)
        throw ProtocolError("'" + sizeLine.toStdString() + "' is not a valid integer value");
    log(QStringLiteral(":파일 크기 - ") + sizeText(size) + QStringLiteral("바이트"));
    QString stored;
    try {
        stored = storedName(name);
    } catch (const ProtocolError &) {
        log(refusedNameLine());
        throw;
    }
    ReceivedFile received(folder, stored);
    try {
        connection.ReadBody(received.file(), size);
    } catch (const std::exception &) {
        log(QStringLiteral(":파일 위치 - ") + received.keepPartial());
        log(QStringLiteral(":파일 받기 완료!"));
        throw;
    }
    QString location;
    try {
        location = received.commit();
    } catch (const ProtocolError &e) {
        // The body arrived but could not take the target's place.
        log(QString::fromUtf8(e.what()));
        log(QStringLiteral(":파일 받기 완료!"));
        throw;
    }
    log(QStringLiteral(":파일 위치 - ") + location);
    log(QStringLiteral(":파일 받기 완료!"));
}

ReceivedFile::ReceivedFile(const QString &folder, const QString &name) : m_target(folder + name)
{
    // A fresh hidden name, created exclusively: never an existing file and never through a link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate = folder + QStringLiteral(".tolvane-%1.tmp")
                                               .arg(QRandomGenerator::global()->generate64(), 16, 16,
                                                    QLatin1Char('0'));
        const int fd = ::open(QFile::encodeName(candidate).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\". " + std::strerror(errno));
        }
        m_temporary = candidate;
        // Unbuffered: the body comes in chunks already, and a second copy through a buffer costs time.
        if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            ::unlink(QFile::encodeName(candidate).constData());
            throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\".");
        }
        return;
    }
    throw ProtocolError("Cannot create file \"" + m_target.toStdString() + "\".");
}

ReceivedFile::~ReceivedFile()
{
    if (!m_finished)
        keepPartial();
}

QString ReceivedFile::finish(const QString &path)
{
    m_finished = true;
    m_file.close();
    // rename() replaces an existing file (or a link) of that name in one step, never following it.
    if (::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        ::unlink(QFile::encodeName(m_temporary).constData());
        throw ProtocolError("Cannot create file \"" + path.toStdString() + "\". " + std::strerror(code));
    }
    return path;
}

QString ReceivedFile::commit()
{
    return finish(m_target);
}

QString ReceivedFile::keepPartial()
{
    try {
        return finish(m_target + PartSuffix);
    } catch (const ProtocolError &) {
        return m_temporary;
    }
}

} // namespace tolvane
