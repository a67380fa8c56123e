/*
 * Checks the pieces a folder transfer is built from, without a connection: the command words as
 * bytes, the lines that carry reasons, counts and times, the rules for paths, and the walk of a
 * local folder. Lines are mostly built by one function and read back by its counterpart, with
 * malformed ones added that must be refused. The path cases run through one parameterised test
 * that compares the exact reason for a refusal.
 */
#include "protocol/FolderTree.h"
#include "protocol/WireText.h"
#include "support/TempDir.h"

#include <QDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tolvane;
using namespace tolvane::extension;

// The words of a folder's tree, as their CP949 bytes go on the wire.
TEST(FolderTree, CommandsAreTheirCp949Bytes)
{
    const std::pair<const QByteArray *, const char *> words[] = {
        {&CmdSendFolder, ":폴더 보내기"},     {&CmdTreeFolder, ":폴더"},
        {&CmdTreeFile, ":폴더 파일"},         {&CmdTreeEnd, ":폴더 끝"},
        {&CmdRecvFolder, ":폴더 받기"},       {&CmdPushFolder, ":폴더 알림"},
        {&CmdFetchFolder, ":폴더 알림 받기"}, {&CmdTreeGo, ":폴더 받기 시작"},
        {&CmdNotTaken, ":받지 않음"},         {&CmdRefused, ":받기 거절"},
        {&CmdTreeStored, ":폴더 파일 받음"},  {&CmdTreeFailed, ":폴더 파일 실패"},
        {&CmdTreeDone, ":폴더 받음"},
    };
    for (const auto &[bytes, text] : words)
        EXPECT_EQ(*bytes, wire::encode(QString::fromUtf8(text))) << text;
    // Fixed bytes check two of the words without wire::encode, so a mistake shared by the encoder
    // and the constants would still show.
    EXPECT_EQ(CmdSendFolder.toHex().toUpper(), "3AC6FAB4F520BAB8B3BBB1E2");
    EXPECT_EQ(CmdTreeDone.toHex().toUpper(), "3AC6FAB4F520B9DEC0BD");
}

TEST(FolderTree, LinesOfReasonsAndCountsReadBack)
{
    EXPECT_EQ(parseReason(reasonLine(CmdNotTaken, QStringLiteral("너무 깊음")), CmdNotTaken),
              QStringLiteral("너무 깊음"));
    // A reason stays one line whatever it held.
    EXPECT_EQ(parseReason(reasonLine(CmdRefused, "a\r\nb"), CmdRefused), "a  b");
    // A letter glued to the word makes it another word, which is no match. The bare word does
    // match, with an empty reason.
    EXPECT_FALSE(parseReason(CmdNotTaken + "x", CmdNotTaken));
    EXPECT_EQ(parseReason(CmdNotTaken, CmdNotTaken), QString());
    const auto counts = parseDone(doneLine({3, 4, 5}));
    ASSERT_TRUE(counts);
    // One number checks the three fields and their order: 3 + 4 * 10 + 5 * 100 = 543.
    EXPECT_EQ(counts->done + counts->skipped * 10 + counts->failed * 100, 543);
    // Refused are a missing count, a letter for a count, a leading zero and no counts at all.
    for (const QByteArray bad :
         {CmdTreeDone + " 1 2", CmdTreeDone + " 1 2 x", CmdTreeDone + " 01 2 3", CmdTreeDone})
        EXPECT_FALSE(parseDone(bad)) << bad.toStdString();
    // A negative time reads back as 0.
    EXPECT_EQ(parseTime(timeText(-5)), 0);
    for (const QByteArray answer :
         {CmdTreeGo, CmdTreeStored, CmdNotTaken + " r", CmdRefused + " r", CmdTreeFailed + " r", doneLine({}),
          QByteArray::fromHex("3AC0CCBEEEB9DEB1E2") + " 0 x"})
        EXPECT_TRUE(isAnswerLine(answer)) << answer.toStdString();
    // A chat line, a word of the tree that is no answer, and an answer's word with a letter glued
    // on must not pass for answers.
    for (const QByteArray other : {QByteArray("127.0.0.1name ＞ hi"), CmdTreeFile, CmdNotTaken + "x"})
        EXPECT_FALSE(isAnswerLine(other)) << other.toStdString();
}

struct PathCase
{
    QString path;
    QString refusal; // empty: taken
};

class TreePaths : public testing::TestWithParam<PathCase>
{
};

TEST_P(TreePaths, AreTakenOrRefusedForTheirReason)
{
    EXPECT_EQ(checkTreePath(GetParam().path).refusal, GetParam().refusal) << GetParam().path.toStdString();
}

// Splitting at "" gives an empty string before and after the letters, so the joined text starts
// and ends with a slash; mid(1) and chopped(1) cut those off. That leaves "d/d/.../d" with 63
// parts, which is taken, or 65, which is too deep. For a single name the edge lies between 250 and
// 251 characters. "a/" is refused because it ends in an empty part.
INSTANTIATE_TEST_SUITE_P(
    FolderTree, TreePaths,
    testing::Values(
        PathCase{"a", ""}, PathCase{"a/b/c.txt", ""}, PathCase{QStringLiteral("한글/파일"), ""},
        PathCase{QString(63, 'd').split("").join("/").mid(1).chopped(1), ""},
        PathCase{"/abs", QStringLiteral("절대 경로")}, PathCase{"..", QStringLiteral("허용되지 않는 이름")},
        PathCase{"a/../b", QStringLiteral("허용되지 않는 이름")},
        PathCase{"./a", QStringLiteral("허용되지 않는 이름")},
        PathCase{"a/", QStringLiteral("허용되지 않는 이름")},
        PathCase{"", QStringLiteral("허용되지 않는 이름")},
        PathCase{QString("a") + QChar(0) + "b", QStringLiteral("허용되지 않는 이름")},
        PathCase{"a\x7f", QStringLiteral("허용되지 않는 이름")},
        PathCase{"a\\b", QStringLiteral("허용되지 않는 이름")},
        PathCase{QString(251, 'n'), QStringLiteral("이름이 너무 김")}, PathCase{QString(250, 'n'), ""},
        PathCase{QString(65, 'd').split("").join("/").mid(1).chopped(1), QStringLiteral("너무 깊음")}));

TEST(FolderTree, TwinsDifferOnlyInCaseOrNormalisation)
{
    EXPECT_EQ(twinKey("Read.ME"), twinKey("read.me"));
    // The first spelling has one composed character, the second a capital E with a combining
    // accent, so both case and normalisation have to be evened out.
    EXPECT_EQ(twinKey(QStringLiteral("caf\u00e9")), twinKey(QStringLiteral("CAFE\u0301")));
    EXPECT_NE(twinKey("a"), twinKey("b"));
}

// The walk of a folder here follows no link and sends no special file: they are left, with why.
TEST(FolderTree, AWalkTakesFoldersAndFilesAndLeavesLinks)
{
    TempDir dir;
    QDir().mkpath(dir.path() + "t/sub/empty");
    dir.write("t/sub/f", "x");
    dir.write("t/a", "yy");
    // The link points at a folder with contents, so a walk that followed it would add entries
    // below "link".
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(dir.path() + "t/link").constData()), 0);
    const LocalTree tree = walkTree(dir.path() + "t");
    QStringList seen;
    for (const LocalEntry &e : tree.entries)
        seen << e.path + (e.folder ? "/" : QStringLiteral(" %1").arg(e.size));
    // The order is part of the check: a folder comes before what it holds, and an empty folder has
    // an entry of its own. Files show their size, so "yy" in a gives "a 2".
    EXPECT_EQ(seen, QStringList({"a 2", "sub/", "sub/empty/", "sub/f 1"}));
    ASSERT_EQ(tree.left.size(), 1);
    // Only the start is compared, since the reason comes after the path.
    EXPECT_TRUE(tree.left.first().startsWith("link")) << tree.left.first().toStdString();
    EXPECT_EQ(tree.name, "t");
}
