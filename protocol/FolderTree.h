#pragma once

// A folder between two Tolvanes: its tree goes as entries, each folder by its path relative to the
// folder and each file as an upload of its own, resumed and proved by SHA-256 as one (the grammar is in
// protocol/Extension.h). Here: its lines, the rules a peer's path is held to, the bounds, and the walk
// of a folder of this machine that is to go.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tolvane::extension {

// ":폴더 보내기", ":폴더", ":폴더 파일", ":폴더 끝" in CP949: a folder's upload and its entries.
extern const QByteArray CmdSendFolder;
extern const QByteArray CmdTreeFolder;
extern const QByteArray CmdTreeFile;
extern const QByteArray CmdTreeEnd;
// ":폴더 받기": a client asks for a folder of the server's download folder; its tree comes back.
extern const QByteArray CmdRecvFolder;
// ":폴더 알림" and ":폴더 알림 받기": the operator's push of a folder, told and fetched by its number.
extern const QByteArray CmdPushFolder;
extern const QByteArray CmdFetchFolder;
// ":폴더 받기 시작": the receiver takes the folder, its entries may come.
extern const QByteArray CmdTreeGo;
// ":받지 않음": the receiver refuses a folder or one entry of it (its name, what is in its place).
extern const QByteArray CmdNotTaken;
// ":받기 거절": the receiver takes nothing from this sender (its key is not known here).
extern const QByteArray CmdRefused;
// ":폴더 파일 받음", ":폴더 파일 실패": how a file of the tree that was sent ended at the receiver.
extern const QByteArray CmdTreeStored;
extern const QByteArray CmdTreeFailed;
// ":폴더 받음": the tree is over at the receiver, with its counts.
extern const QByteArray CmdTreeDone;

// What one receiver takes of one tree at most: deeper entries are refused one by one; past the count
// the tree ends there.
inline constexpr int MaxTreeDepth = 64;
inline constexpr int MaxTreeEntries = 100000;

// How one item of a tree (a file, or a folder) ended.
enum class ItemOutcome { Done, Skipped, Failed };

// A line of a word and a reason after it ("WORD REASON"), and its reason back when line is one.
QByteArray reasonLine(const QByteArray &word, const QString &reason);
std::optional<QString> parseReason(QByteArrayView line, const QByteArray &word);
// The counts at a tree's end: ":폴더 받음 STORED SKIPPED FAILED".
struct TreeCounts
{
    qint64 done = 0;
    qint64 skipped = 0;
    qint64 failed = 0;
};
QByteArray doneLine(const TreeCounts &counts);
std::optional<TreeCounts> parseDone(QByteArrayView line);
// A modification time on the wire: nanoseconds since 1970 (none before it), decimal.
QByteArray timeText(qint64 modifiedNs);
qint64 parseTime(QByteArrayView line);
// Whether a line is one a sender waits for (an offer, a refusal, the outcome of a file or a tree), so
// the reader hands it over instead of showing it.
bool isAnswerLine(QByteArrayView line);

// A path of a tree entry from a peer, split into the names of its folders and its own, or why it is
// refused: empty, absolute, "." or ".." or an empty name in it, a backslash, a control character or
// NUL, a name too long for a file name here (with ".part" after it), deeper than MaxTreeDepth.
struct TreePath
{
    QStringList names;
    QString refusal;
};
TreePath checkTreePath(const QString &path);
// The one name a folder is stored under (its last name), or why it is refused, as checkTreePath.
QString checkTreeName(const QString &name);
// Two paths with the same key differ only in case or Unicode normalisation: on many file systems they
// name one file, so a tree takes only the first.
QString twinKey(const QString &path);

// A folder of this machine as it is to go: its name, time and entries, each folder before what it holds,
// in the order of their names. Links, devices, FIFOs and sockets are not followed or sent: they are
// listed in left with why. Bounded as a receiver bounds a tree.
struct LocalEntry
{
    QString path; // relative, "/" between names
    bool folder = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;
};
struct LocalTree
{
    QString root; // the folder's path here
    QString name;
    qint64 modifiedNs = 0;
    std::vector<LocalEntry> entries;
    QStringList left;
};
// Throws ProtocolError when dir is no folder that can be read.
LocalTree walkTree(const QString &dir);
// The same from the folder open at fd (kept open by the caller), named name.
LocalTree walkTreeAt(int fd, const QString &name);
// Opens path (relative, "/" between names) inside the folder open at root, read-only, never through a
// link nor out of it; -1 with errno when it can't.
int openBeneath(int root, const QString &path, int flags);

} // namespace tolvane::extension

Q_DECLARE_METATYPE(tolvane::extension::ItemOutcome)
