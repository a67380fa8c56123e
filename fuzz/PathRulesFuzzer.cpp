// The name rule for received files and the path rule for requested files, against a download folder
// with planted links: nothing outside the folder is ever opened or created.

#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "server/RequestedFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs one input at a time against a folder tree that is built once and shared by the whole run.
// Mode 0 turns the text into a file name and stores a one-byte file under it; modes 1 and 2 ask
// for the text as a path. A ProtocolError counts as a proper refusal, while a failed check aborts,
// which the fuzzer reports as a crash. After a store the planted entries are restored or the new
// file removed, so later inputs meet the same traps.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct World
{
    // Must stay the first member: the two paths below are built from it during initialization.
    QTemporaryDir root;
    QString down = root.path() + "/Down/";
    QString outside = root.path() + "/outside/";
    struct stat secretInfo{};

    World()
    {
        QDir().mkpath(down + "sub");
        QDir().mkpath(outside);
        write(outside + "secret", "secret");
        write(down + "sub/deep.txt", "deep");
        plant();
        ::stat(QFile::encodeName(outside + "secret").constData(), &secretInfo);
    }

    // The planted entries of the folder, made anew (a received file may have replaced one).
    void plant() const
    {
        // Unlinking removes a link itself, not its target. It has to come first, since symlink and
        // mkfifo fail on a name that exists.
        for (const char *name : {"inside.txt", "abs-out", "rel-out", "dir-out", "sub-link", "loop", "pipe"})
            ::unlink(QFile::encodeName(down + name).constData());
        write(down + "inside.txt", "inside");
        QFile::link(outside + "secret", down + "abs-out");
        ::symlink("../outside/secret", QFile::encodeName(down + "rel-out").constData());
        ::symlink("../outside", QFile::encodeName(down + "dir-out").constData());
        ::symlink("sub", QFile::encodeName(down + "sub-link").constData());
        ::symlink("loop", QFile::encodeName(down + "loop").constData());
        ::mkfifo(QFile::encodeName(down + "pipe").constData(), 0600);
    }

    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
    }

    void checkOutside() const
    {
        check(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
              QStringList{"secret"});
        check(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() == 2);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    FuzzedDataProvider input(data, size);
    // Taken from the last byte of the input, modulo 3: a final 5 gives mode 2.
    const int mode = input.ConsumeIntegralInRange<int>(0, 2);
    const std::string raw = input.ConsumeRemainingBytesAsString();
    QString text = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
    // For example, "../outside/secret" becomes root/Down/../outside/secret.
    if (mode == 2)
        text.prepend(world.down); // absolute, starting inside

    if (mode == 0) {
        QString name;
        try {
            name = tolvane::ReceivedFile::storedName(text);
        } catch (const tolvane::ProtocolError &) {
            return 0;
        }
        check(!name.isEmpty() && name != "." && name != ".." && !name.contains('/'));
        // System makes the listing include the pipe and the broken link "loop"; otherwise the
        // cleanup would take them for new files and not plant them again.
        const QStringList before = QDir(world.down).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        try {
            tolvane::ReceivedFile file(world.down, name);
            file.file().write("x");
            file.commit();
        } catch (const tolvane::ProtocolError &) {
        }
        world.checkOutside();
        // Put the folder back as it was.
        if (!before.contains(name))
            QFile::remove(world.down + name);
        else
            world.plant();
        return 0;
    }

    int fd = -1;
    try {
        fd = tolvane::RequestedFile::open(world.down, text);
    } catch (const tolvane::ProtocolError &) {
        world.checkOutside();
        return 0;
    }
    struct stat info{};
    // Also catches a descriptor of -1, a directory and the pipe.
    check(::fstat(fd, &info) == 0 && S_ISREG(info.st_mode));
    // Device and inode identify the secret whichever link or path led to it.
    check(!(info.st_dev == world.secretInfo.st_dev && info.st_ino == world.secretInfo.st_ino));
    ::close(fd);
    world.checkOutside();
    return 0;
}
