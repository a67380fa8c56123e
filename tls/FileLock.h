#pragma once

#include <QString>

namespace tolvane::tls {

// An exclusive lock on files that are read, changed and written again (the known servers, the server's
// key and certificate), held for the object's life, so that copies of the program and threads of one
// take their turns and none works from what another is replacing. The lock is a file of its own beside
// the guarded one ("NAME.lock"), as the guarded files are replaced by renames. Waits for whoever holds it.
class FileLock
{
public:
    // Throws TlsError, naming guarded, when the lock file can't be made.
    explicit FileLock(const QString &guarded);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int m_fd = -1;
};

} // namespace tolvane::tls
