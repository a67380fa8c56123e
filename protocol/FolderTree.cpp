/*
 * Builds and reads the lines of a folder transfer, judges a peer's paths, and lists or opens what
 * lies in a local folder. Most line functions come in pairs, one writing what the other parses.
 * walkTree and walkTreeAt each get a descriptor and a name, then walkInto fills one LocalTree
 * depth first. The path check and the walk count depth alike against MaxTreeDepth, and nothing is
 * kept between calls.
 */
#include "protocol/FolderTree.h"

#include "protocol/Extension.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane::extension {

const QByteArray CmdSendFolder = QByteArray::fromHex("3AC6FAB4F520BAB8B3BBB1E2");
const QByteArray CmdTreeFolder = QByteArray::fromHex("3AC6FAB4F5");
const QByteArray CmdTreeFile = QByteArray::fromHex("3AC6FAB4F520C6C4C0CF");
const QByteArray CmdTreeEnd = QByteArray::fromHex("3AC6FAB4F520B3A1");
const QByteArray CmdRecvFolder = QByteArray::fromHex("3AC6FAB4F520B9DEB1E2");
const QByteArray CmdPushFolder = QByteArray::fromHex("3AC6FAB4F520BECBB8B2");
const QByteArray CmdFetchFolder = QByteArray::fromHex("3AC6FAB4F520BECBB8B220B9DEB1E2");
const QByteArray CmdTreeGo = QByteArray::fromHex("3AC6FAB4F520B9DEB1E220BDC3C0DB");
const QByteArray CmdNotTaken = QByteArray::fromHex("3AB9DEC1F620BECAC0BD");
const QByteArray CmdRefused = QByteArray::fromHex("3AB9DEB1E220B0C5C0FD");
const QByteArray CmdTreeStored = QByteArray::fromHex("3AC6FAB4F520C6C4C0CF20B9DEC0BD");
const QByteArray CmdTreeFailed = QByteArray::fromHex("3AC6FAB4F520C6C4C0CF20BDC7C6D0");
const QByteArray CmdTreeDone = QByteArray::fromHex("3AC6FAB4F520B9DEC0BD");

namespace {

constexpr int PartSuffixBytes = 5; // ".part"

// Some words are a shorter word plus a space and more, as CmdTreeStored is to CmdTreeFile, so the
// shorter one matches the longer one's lines too. A caller telling such words apart must test the
// longer first.
bool startsWithWord(QByteArrayView line, const QByteArray &word)
{
    return line.startsWith(word) && (line.size() == word.size() || line[word.size()] == ' ');
}

qint64 number(QByteArrayView text)
{
    // One value has one spelling: "0" passes, "007" gives -1. parseDone reads any negative result
    // as a refusal.
    if (text.size() > 1 && text.front() == '0')
        return -1;
    return wire::parseSize(text, MaxBodySize);
}

} // namespace

QByteArray reasonLine(const QByteArray &word, const QString &reason)
{
    // A line feed in the reason would end the line early, so control characters become spaces
    // before encoding.
    QString oneLine = reason;
    for (QChar &c : oneLine)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    return word + ' ' + wire::encode(oneLine);
}

std::optional<QString> parseReason(QByteArrayView line, const QByteArray &word)
{
    if (!startsWithWord(line, word))
        return std::nullopt;
    // The bare word is a valid line and gives an empty reason, not nullopt; the +1 steps over the
    // space.
    return line.size() > word.size() ? wire::decode(line.sliced(word.size() + 1).toByteArray()) : QString();
}

QByteArray doneLine(const TreeCounts &counts)
{
    return CmdTreeDone + ' ' + QByteArray::number(counts.done) + ' ' + QByteArray::number(counts.skipped) +
           ' ' + QByteArray::number(counts.failed);
}

std::optional<TreeCounts> parseDone(QByteArrayView line)
{
    if (!startsWithWord(line, CmdTreeDone) || line.size() == CmdTreeDone.size())
        return std::nullopt;
    // split keeps empty parts, so a doubled space makes four parts and is refused, while "3 1 0"
    // gives done 3, skipped 1, failed 0.
    const QList<QByteArray> parts = line.sliced(CmdTreeDone.size() + 1).toByteArray().split(' ');
    if (parts.size() != 3)
        return std::nullopt;
    TreeCounts counts{number(parts[0]), number(parts[1]), number(parts[2])};
    if (counts.done < 0 || counts.skipped < 0 || counts.failed < 0)
        return std::nullopt;
    return counts;
}

QByteArray timeText(qint64 modifiedNs)
{
    return QByteArray::number(std::max<qint64>(0, modifiedNs));
}

qint64 parseTime(QByteArrayView line)
{
    return number(line);
}

bool isAnswerLine(QByteArrayView line)
{
    return isOfferLine(line) || line == CmdTreeGo || line == CmdTreeStored ||
           startsWithWord(line, CmdNotTaken) || startsWithWord(line, CmdRefused) ||
           startsWithWord(line, CmdTreeFailed) || startsWithWord(line, CmdTreeDone);
}

QString checkTreeName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("허용되지 않는 이름");
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("허용되지 않는 이름");
    // The limit counts bytes of the encoded name, not characters. With Linux's NAME_MAX of 255
    // that leaves 250: in UTF-8, 83 Hangul syllables (249 bytes) pass and 84 (252) do not.
    if (QFile::encodeName(name).size() + PartSuffixBytes > NAME_MAX)
        return QStringLiteral("이름이 너무 김");
    return QString();
}

TreePath checkTreePath(const QString &path)
{
    TreePath checked;
    if (path.startsWith(QLatin1Char('/'))) {
        checked.refusal = QStringLiteral("절대 경로");
        return checked;
    }
    // Empty parts are kept, so "a//b", "a/" and the empty path each hold an empty name that
    // checkTreeName refuses below. names is filled even when a refusal follows, so look at refusal
    // first.
    checked.names = path.split(QLatin1Char('/'));
    if (checked.names.size() > MaxTreeDepth) {
        checked.refusal = QStringLiteral("너무 깊음");
        return checked;
    }
    for (const QString &name : checked.names) {
        checked.refusal = checkTreeName(name);
        if (!checked.refusal.isEmpty())
            return checked;
    }
    return checked;
}

QString twinKey(const QString &path)
{
    // Composing first makes a letter with a separate accent equal to its single-character form;
    // then "A.TXT" and "a.txt" both give "a.txt".
    return path.normalized(QString::NormalizationForm_C).toCaseFolded();
}

namespace {

qint64 nanoseconds(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Walks the folder open at fd (relative path prefix), never through a link.
void walkInto(int fd, const QString &prefix, int depth, LocalTree &tree)
{
    // walkInto owns fd from here: closedir closes it at the end, and when fdopendir fails it must
    // be closed by hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        tree.left << prefix + QStringLiteral(" (읽을 수 없음)");
        return;
    }
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    std::sort(names.begin(), names.end());
    for (const QByteArray &raw : names) {
        const QString name = QFile::decodeName(raw);
        const QString path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        // Folders count as entries too. The break ends only this folder; each parent stops in turn
        // at its next name, so left may get one such line per level.
        if (int(tree.entries.size()) >= MaxTreeEntries) {
            tree.left << path + QStringLiteral(" (항목 수 한도 초과)");
            break;
        }
        struct stat st = {};
        if (::fstatat(::dirfd(dir), raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            tree.left << path + QStringLiteral(" (읽을 수 없음)");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth + 1 > MaxTreeDepth) {
                tree.left << path + QStringLiteral(" (너무 깊음)");
                continue;
            }
            // Stored before its contents, so a receiver meets a folder before what it holds. A
            // folder that then can't be opened stays an entry and is listed in left as well.
            tree.entries.push_back(LocalEntry{path, true, 0, nanoseconds(st.st_mtim)});
            // The name may have become a link since fstatat; O_NOFOLLOW makes the open fail then
            // instead of leaving the tree.
            const int sub =
                ::openat(::dirfd(dir), raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                tree.left << path + QStringLiteral(" (읽을 수 없음)");
                continue;
            }
            // sub now belongs to the deeper call. dir stays open meanwhile, so a walk holds one
            // descriptor per level, 65 at most.
            walkInto(sub, path, depth + 1, tree);
        } else if (S_ISREG(st.st_mode)) {
            if (depth + 1 > MaxTreeDepth) {
                tree.left << path + QStringLiteral(" (너무 깊음)");
                continue;
            }
            tree.entries.push_back(LocalEntry{path, false, qint64(st.st_size), nanoseconds(st.st_mtim)});
        } else {
            tree.left << path + QStringLiteral(" (링크이거나 특수 파일)");
        }
    }
    ::closedir(dir);
}

} // namespace

LocalTree walkTree(const QString &dir)
{
    LocalTree tree;
    tree.root = QDir(dir).absolutePath();
    tree.name = QFileInfo(tree.root).fileName();
    const int fd = ::open(QFile::encodeName(tree.root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        throw ProtocolError("Cannot open folder \"" + dir.toStdString() + "\". " + std::strerror(code));
    }
    tree.modifiedNs = nanoseconds(st.st_mtim);
    walkInto(fd, QString(), 0, tree);
    return tree;
}

LocalTree walkTreeAt(int fd, const QString &name)
{
    LocalTree tree;
    tree.name = name;
    struct stat st = {};
    // Opening "." anew gives a read position apart from fd's, which a dup would share, and
    // walkInto can close it while the caller keeps fd.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0 || ::fstat(own, &st) != 0) {
        const int code = errno;
        if (own >= 0)
            ::close(own);
        throw ProtocolError("Cannot open folder \"" + name.toStdString() + "\". " + std::strerror(code));
    }
    tree.modifiedNs = nanoseconds(st.st_mtim);
    walkInto(own, QString(), 0, tree);
    return tree;
}

int openBeneath(int root, const QString &path, int flags)
{
    open_how how{};
    how.flags = quint64(flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const QByteArray raw = QFile::encodeName(path);
    const int fd = int(::syscall(SYS_openat2, root, raw.constData(), &how, sizeof how));
    // Only a missing or forbidden call (a sandbox may answer EPERM) leads to the slower way; any
    // other error is the answer itself.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return fd;
    // Kernels without openat2: one name at a time, none a link.
    const QStringList names = path.split(QLatin1Char('/'));
    // A copy of root, so that the loop can close at on each turn without closing the caller's
    // descriptor.
    int at = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    // Stops before the last name: for "a/b/c" it opens a, then b, and c is opened below with the
    // caller's flags. O_PATH needs no read permission on the folders between.
    for (qsizetype i = 0; at >= 0 && i + 1 < names.size(); ++i) {
        const int next = ::openat(at, QFile::encodeName(names[i]).constData(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    if (at < 0)
        return -1;
    const int opened =
        ::openat(at, QFile::encodeName(names.last()).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    const int code = errno;
    ::close(at);
    errno = code;
    return opened;
}

} // namespace tolvane::extension
