#pragma once

#include "protocol/Extension.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

class Connection;

// A file arriving from a peer into the download folder.
//
// The body goes into a new temporary file created exclusively in the folder. Only a complete body is
// renamed over the target, so a good file of that name is never replaced by a broken one; the bytes of
// a failed transfer are kept as target + ".part".
class ReceivedFile
{
public:
    // The name under which a peer's file is stored: its name part. Throws ProtocolError saying why
    // when that is empty, "." or "..", holds a control character, or is too long for a file name.
    static QString storedName(const QString &peerName);
    // Room kept free on the download folder's disk: a body that would leave less is refused before a
    // byte of it is written.
    static constexpr qint64 DefaultSpaceMargin = 64 * 1024 * 1024;
    static void setSpaceMargin(qint64 bytes);

    // The room promised to one body on its way in: its size less what of it is in the file already.
    // Every check of a disk's space counts what the bodies under way there still hold, so bodies that
    // arrive together are never promised more than the disk has. Given back when it goes, however the
    // transfer ended.
    class Reservation
    {
    public:
        Reservation() = default;
        Reservation(Reservation &&other) noexcept;
        Reservation &operator=(Reservation &&) = delete;
        ~Reservation();

        // stored bytes of the body are in the file: they take the disk's space themselves now.
        void written(qint64 stored);

    private:
        friend class ReceivedFile;
        Reservation(std::shared_ptr<std::atomic<qint64>> held, qint64 size);

        std::shared_ptr<std::atomic<qint64>> m_held; // what every body on this disk still holds
        qint64 m_size = 0;
        qint64 m_left = 0; // this body's part of it
    };
    // Throws ProtocolError, after logging why, when folder's disk can't take size bytes and the margin
    // beside what the other bodies under way there still hold; else holds the room for this one.
    [[nodiscard]] static Reservation checkSpace(const QString &folder, qint64 size,
                                                const std::function<void(const QString &)> &log);

    // What a transfer of the protocol of two Tolvanes (protocol/Extension.h) needs beside the connection.
    struct Verified
    {
        // An upload: the receiver's offer goes back to the sender through it.
        std::function<void(const QByteArray &line)> answer;
        // A delivery: the offer that went with its request, and the digest of the bytes it offered.
        std::optional<extension::Offer> offered;
        Sha256 held;
    };
    // The offer for a body of size bytes named name (its stored name) into folder, from what its part
    // file holds, with the digest of those bytes.
    static extension::Offer offerFor(const QString &folder, const QString &name, qint64 size, Sha256 &held);

    // Receives the rest of an upload or a delivery after its command line: the name line, the size line
    // and the body, into folder, telling each step to log in the transfer log's words. Throws when the
    // size line is no number, the name is refused, the disk is too full, the file can't be created or the
    // body breaks off; the connection can't be trusted after any of these. With verified (both ends
    // Tolvanes): any size, the body goes on from what the part file holds when the sender's file begins
    // with it, and the file takes its name only when its digest is the sender's (else it stays a part,
    // and the stream is still in step). Returns the digest of a file that arrived so checked.
    static QByteArray receive(Connection &connection, const QString &folder,
                              const std::function<void(const QString &)> &log, Verified *verified = nullptr);

    // folder ends in a separator. Throws ProtocolError when the temporary file can't be created.
    ReceivedFile(const QString &folder, const QString &name);
    // A transfer that was neither committed nor kept is kept as ".part".
    ~ReceivedFile();
    ReceivedFile(const ReceivedFile &) = delete;
    ReceivedFile &operator=(const ReceivedFile &) = delete;

    QFile &file() { return m_file; }
    QString targetPath() const { return m_target; }

    // The part file of an earlier try takes the new file's place, to go on from its offset bytes. Throws
    // ProtocolError when it is not a plain file of that length.
    void adoptPart(qint64 offset);
    // The body is complete: replace the target with it. Returns the target path. Throws ProtocolError
    // when it can't take the target's place; the bytes are still there to keep.
    QString commit();
    // The body is incomplete, or can't be committed: keep what arrived as target + ".part" (or, when
    // that name can't be used, under its temporary name). Returns where the bytes are.
    QString keepPartial();

private:
    // Closes the file and renames it to path; false when the rename failed.
    bool finish(const QString &path);

    QString m_target;
    QString m_temporary;
    QFile m_file;
    bool m_finished = false;
};

} // namespace tolvane
