/*
 * Opens a sidecar file and waits for an exclusive flock on it, so an object that exists holds the
 * lock; a second one for the same name in the same thread would wait forever while the first
 * lives.
 */
#include "tls/FileLock.h"

#include "tls/TlsError.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvane::tls {

FileLock::FileLock(const QString &guarded)
{
    const QByteArray name = QFile::encodeName(guarded + QStringLiteral(".lock"));
    m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int error = errno;
    if (m_fd >= 0) {
        int locked;
        // A signal can interrupt the wait, which is then begun again; other failures leave the
        // loop.
        while ((locked = ::flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked == 0)
            return;
        // Saved before close, which may change errno. The close is needed here because the
        // destructor doesn't run when the constructor throws.
        error = errno;
        ::close(m_fd);
    }
    throw TlsError(
        QStringLiteral("cannot write %1: %2").arg(guarded, QString::fromLocal8Bit(std::strerror(error))));
}

FileLock::~FileLock()
{
    // Closing the only descriptor of the lock releases it.
    ::close(m_fd);
}

} // namespace tolvane::tls
