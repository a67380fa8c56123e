#pragma once

#include "protocol/Sha256.h"

#include <QtGlobal>

#include <cstddef>
#include <optional>

namespace tolvane::extension {

// What a file is now, as far as its hash goes: the same device, inode, size and modification time are
// taken to be the same bytes (as rsync and make take them), so what its first bytes hashed to may be
// used again.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    bool operator==(const FileStamp &) const = default;
};
// The stamp of the file open at fd; nothing when it can't be asked or is no regular file.
std::optional<FileStamp> stampOf(int fd);

// The digests of files' first bytes this process has made (a resume's prefix offered, a file sent or
// received whole), by the file's stamp and the length hashed, with the SHA-256 state after them so a
// hash may go on from there: a second offer or a second send of the same file hashes nothing again.
// Shared by the whole process, bounded (the least recently used goes first), guarded by a lock of its
// own that is never held while hashing.
class HashCache
{
public:
    static constexpr size_t DefaultCapacity = 16384;
    static HashCache &shared();

    // The state after the first length bytes of the file so stamped, when remembered.
    std::optional<Sha256> find(const FileStamp &stamp, qint64 length);
    void remember(const FileStamp &stamp, qint64 length, const Sha256 &state);
    void setCapacity(size_t entries);
    void clear();

    HashCache();
    ~HashCache();
    HashCache(const HashCache &) = delete;
    HashCache &operator=(const HashCache &) = delete;

private:
    struct State;
    State *m_state;
};

// Bytes read and hashed by hashPrefix in this process so far, for tests that a hash was not made again.
qint64 hashedBytes();

} // namespace tolvane::extension
