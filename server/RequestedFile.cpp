/*
 * Opens a file or folder that a peer asked for by path, and refuses what lies outside the download
 * folder. The path is first made relative and checked as text, then opened by the kernel relative
 * to the folder's own descriptor, and the result is checked for its kind. Refusals of the path
 * throw Refused, other failures to open throw ProtocolError, and success returns a descriptor the
 * caller must close.
 */
#include "server/RequestedFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane {

namespace {

// Closes its descriptor on every way out, exceptions included, unless release() has given it away.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

constexpr int OpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Walks the path one component at a time without following any link; for kernels without openat2.
int openWithoutLinks(int folder, const QStringList &parts, bool wantFolder)
{
    // A copy, because reset() closes what it held and the caller still owns folder.
    Descriptor current(::dup(folder));
    // Stops before the last part, which is opened for reading below. This way is stricter than
    // openat2 below, which follows links that stay inside.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(current.get(), QFile::encodeName(parts[i]).constData(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        current.reset(next);
    }
    return ::openat(current.get(), QFile::encodeName(parts.last()).constData(),
                    (wantFolder ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : OpenFlags) | O_NOFOLLOW);
}

} // namespace

int RequestedFile::open(const QString &folder, const QString &requested)
{
    return openInside(folder, requested, false);
}

int RequestedFile::openFolder(const QString &folder, const QString &requested)
{
    return openInside(folder, requested, true);
}

int RequestedFile::openInside(const QString &folder, const QString &requested, bool wantFolder)
{
    QString relative = requested;
    if (relative.startsWith(QLatin1Char('/'))) {
        // The closing slash matters: for /srv/files, a request for /srv/files/a.txt becomes a.txt,
        // while /srv/files2/a.txt doesn't match.
        const QString given = QDir(folder).absolutePath() + QLatin1Char('/');
        // For a folder that doesn't exist this is a bare slash, which would match any absolute
        // path; hence the size test below.
        const QString canonical = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
        if (relative.startsWith(given))
            relative = relative.mid(given.size());
        else if (canonical.size() > 1 && relative.startsWith(canonical))
            relative = relative.mid(canonical.size());
        else
            throw Refused("outside the download folder");
    }
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Even a/../b is refused, though it stays inside. A zero character would cut the path short in
    // the system call.
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || relative.contains(QChar(0)))
        throw Refused("not a file inside the download folder");

    Descriptor base(::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0)
        throw ProtocolError(std::string("Cannot open file. ") + std::strerror(errno));

    open_how how{};
    how.flags = wantFolder ? quint64(O_RDONLY | O_DIRECTORY | O_CLOEXEC) : quint64(OpenFlags);
    // The kernel checks every step while it walks, so a link swapped in after a check can't lead
    // outside.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const QByteArray path = QFile::encodeName(parts.join(QLatin1Char('/')));
    Descriptor file(int(::syscall(SYS_openat2, base.get(), path.constData(), &how, sizeof how)));
    // ENOSYS comes from a kernel without the call; a sandbox's system call filter may answer
    // EPERM.
    if (file.get() < 0 && (errno == ENOSYS || errno == EPERM))
        file.reset(openWithoutLinks(base.get(), parts, wantFolder));
    if (file.get() < 0) {
        const int code = errno;
        if (code == EXDEV || code == ELOOP)
            throw Refused("a link leads out of the download folder");
        throw ProtocolError(std::string("Cannot open file. ") + std::strerror(code));
    }
    struct stat info
    {
    };
    // Asked of the open descriptor, not the path, so the thing checked is the thing returned.
    if (::fstat(file.get(), &info) != 0 || (wantFolder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)))
        throw Refused(wantFolder ? "not a folder" : "not a regular file");
    // Opened non-blocking only so that a planted FIFO could not hang the open; reads want blocking.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file.release();
}

} // namespace tolvane
