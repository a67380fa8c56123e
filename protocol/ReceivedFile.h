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

    // The part file of an earlier try at a stored name in a download folder, taken for one transfer:
    // opened once, directly inside the folder and never through a link, and only when it is a regular
    // file with no other name; its bytes are hashed from that descriptor, and it is that same file the
    // transfer goes on writing. While a transfer has it, no other transfer of this program takes it or
    // puts a file in its place (another transfer of the same name beside it offers nothing, and keeps
    // what it got under its temporary name), nor does a file of its name (an upload of "NAME.part").
    class Part
    {
    public:
        // Takes name's part in folder for a body of size bytes and hashes what it holds, as far as
        // bound lets it. It holds nothing when there is none, when it is no such file, is longer than
        // size or can't be written, when another transfer has it, or when the hash was stopped.
        static std::shared_ptr<Part> take(const QString &folder, const QString &name, qint64 size,
                                          const extension::Bound &bound = {});
        // The same in the folder open at folderFd (a folder of a tree, reached without a link; the part
        // keeps a descriptor of its own).
        static std::shared_ptr<Part> takeAt(int folderFd, const QString &name, qint64 size,
                                            const extension::Bound &bound = {});
        // Only the claim of name in the folder open at folderFd, nothing opened or hashed: for a
        // transfer that offers something else (the whole file of that name) and may write it anew.
        static std::shared_ptr<Part> claimAt(int folderFd, const QString &name);
        // Its name is this transfer's.
        bool claimed() const { return m_claimed; }
        ~Part();
        Part(const Part &) = delete;
        Part &operator=(const Part &) = delete;

        const QString &name() const { return m_name; }
        // What it holds, offset and digest, as the offer says; the digest's state goes on from there.
        const extension::Offer &offer() const { return m_offer; }
        const Sha256 &held() const { return m_held; }

    private:
        friend class ReceivedFile;
        Part() = default;
        // The folder opened and the part's name claimed when free; nothing opened or hashed.
        static std::shared_ptr<Part> claim(const QString &folder, const QString &name);
        // The same with the folder's descriptor (taken over, -1 with errno when it can't be opened).
        static std::shared_ptr<Part> claimIn(int folder, const QString &name);
        // Opens and hashes what it holds, when claimed.
        void open(qint64 size, const extension::Bound &bound);
        QString partName() const;

        QString m_name;
        int m_folder = -1; // the download folder (O_PATH), or -1 when it can't be opened, for this error
        int m_folderError = 0;
        quint64 m_folderDevice = 0;
        quint64 m_folderInode = 0;
        bool m_claimed = false; // its name is this transfer's
        int m_fd = -1;          // the part, open for reading and writing, when it holds something
        extension::Offer m_offer;
        Sha256 m_held;
    };

    using Log = std::function<void(const QString &line)>;

    // Receives the rest of an upload or a delivery of the plain protocol after its command line: the
    // name line, the size line and the body, into folder, telling each step to log in the transfer log's
    // words. Throws when the size line is no number, the name is refused, the disk is too full, the file
    // can't be created or the body breaks off; the connection can't be trusted after any of these. The
    // protocol of two Tolvanes receives in protocol/VerifiedReceive.h, through the steps below.
    static void receive(Connection &connection, const QString &folder, const Log &log);

    // The steps every receive takes.
    // The name line and the size line, each logged as it comes; the name as it is stored. Throws when
    // the size is no number up to largest, or the name is refused (logged).
    struct Head
    {
        QString name;
        qint64 size = 0;
    };
    static Head readHead(Connection &connection, qint64 largest, const Log &log);
    // Reads the body's bytes from offset from up to size into the file, through hashing when given; room
    // is given back as they reach the disk. When the body breaks off, the receive is abandoned and the
    // error thrown on.
    void readBody(Connection &connection, qint64 size, Reservation &room, const Log &log, qint64 from = 0,
                  DigestFeed *hashing = nullptr);
    // The receive broke off: what arrived is kept, and where it is logged, with the receive's end.
    void abandon(const Log &log);
    // The whole body is here: it takes the target's place, or is kept as any transfer that did not
    // complete when it can't (a folder of that name, say). Returns where it is.
    QString settle();

    // folder ends in a separator. Throws ProtocolError when the temporary file can't be created. The
    // transfer goes on with part when given (taken for name in folder), else takes name's part itself,
    // without opening it, for what it may keep there.
    ReceivedFile(const QString &folder, const QString &name, std::shared_ptr<Part> part = nullptr);
    // A transfer that was neither committed nor kept is kept as ".part".
    ~ReceivedFile();
    ReceivedFile(const ReceivedFile &) = delete;
    ReceivedFile &operator=(const ReceivedFile &) = delete;

    QFile &file() { return m_file; }

    // The part taken for this transfer takes the new file's place, to go on from its offset bytes: the
    // very file that was hashed, still a regular file of that length with no other name, still under
    // its name in the folder. Throws ProtocolError when it is not.
    void adoptPart(qint64 offset);
    // The body is complete: replace the target with it. Returns the target path. Throws ProtocolError
    // when it can't take the target's place (another transfer has that name as its part, say); the
    // bytes are still there to keep.
    QString commit();
    // The body is incomplete, or can't be committed: keep what arrived as target + ".part" (or, when
    // that name can't be used or another transfer has it, under its temporary name). Returns where the
    // bytes are.
    QString keepPartial();
    // Nothing is to be kept: the temporary file goes, when it is still the one made here (a transfer
    // that found the receiver holds the file already).
    void discard();

private:
    // Closes the file and gives it name in the folder, when it is still the file written under its
    // temporary name and no other transfer has name; false (errno set) when not done.
    bool finish(const QString &name);

    std::shared_ptr<Part> m_part; // goes last: the folder and the claim outlive the file
    QString m_folderPath;
    QString m_target;
    QString m_temporary; // a name in the folder
    QFile m_file;
    quint64 m_device = 0; // of the file written
    quint64 m_inode = 0;
    bool m_finished = false;
};

} // namespace tolvane
