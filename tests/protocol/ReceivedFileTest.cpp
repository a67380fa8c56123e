/*
 * Checks how an incoming file gets its name on disk and where its bytes end up. A peer's name is
 * first cut down to a plain file name or refused. The transfer tests then write a body through
 * file() and end with commit(), which puts it under the target name, or keepPartial(), which
 * leaves it beside the target. Results are read after the inner scope closes, so the destructor's
 * effect is covered too.
 */
#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(ReceivedFile, StoredNameKeepsOnlyTheNamePart)
{
    // Slash, backslash and colon each end a prefix: "C:x" gives "x". U+FFFD, which decoding puts
    // in place of invalid bytes, may stay in a name.
    const std::pair<QString, QString> accepted[] = {
        {"../x", "x"}, {"..\\x", "x"}, {"C:x", "x"}, {"/etc/passwd", "passwd"}, {"a/b", "b"},
        {QStringLiteral("한글.txt"), QStringLiteral("한글.txt")}, {QStringLiteral("\uFFFD.bin"), QStringLiteral("\uFFFD.bin")},
    };
    for (const auto &[peer, stored] : accepted)
        EXPECT_EQ(ReceivedFile::storedName(peer), stored) << peer.toStdString();

    // Refused are names with nothing left after the cut ("a/"), the dot names even behind a folder
    // ("x/.."), control characters, and a name of 300 characters.
    const QString refused[] = {"", ".", "..", "a/", "x/..", QString("a") + QChar(0) + "b", "tab\there", "del\x7f",
                               QString(300, QLatin1Char('n'))};
    for (const QString &peer : refused)
        EXPECT_THROW(ReceivedFile::storedName(peer), ProtocolError) << peer.toStdString();
}

TEST(ReceivedFile, CommitReplacesTheTarget)
{
    TempDir dir;
    dir.write("f.bin", "old");
    {
        ReceivedFile received(dir.path(), "f.bin");
        received.file().write("new body");
        EXPECT_EQ(dir.read("f.bin"), "old");
        EXPECT_EQ(received.commit(), dir.file("f.bin"));
    }
    EXPECT_EQ(dir.read("f.bin"), "new body");
    // A single entry shows that no temporary file outlives the commit.
    EXPECT_EQ(dir.entries(), QStringList{"f.bin"});
}

TEST(ReceivedFile, AFailedTransferKeepsTheOldFileAndAPart)
{
    TempDir dir;
    dir.write("f.bin", "old");
    {
        ReceivedFile received(dir.path(), "f.bin");
        received.file().write("partial");
        EXPECT_EQ(received.keepPartial(), dir.file("f.bin.part"));
    }
    EXPECT_EQ(dir.read("f.bin"), "old");
    EXPECT_EQ(dir.read("f.bin.part"), "partial");
    EXPECT_EQ(dir.entries().size(), 2);
}

TEST(ReceivedFile, ASymlinkNamedLikeTheTargetIsReplacedNotFollowed)
{
    TempDir dir;
    TempDir outside;
    outside.write("victim", "keep");
    ASSERT_TRUE(QFile::link(outside.file("victim"), dir.file("f.bin")));
    {
        ReceivedFile received(dir.path(), "f.bin");
        received.file().write("data");
        received.commit();
    }
    EXPECT_EQ(outside.read("victim"), "keep");
    EXPECT_FALSE(QFileInfo(dir.file("f.bin")).isSymLink());
    EXPECT_EQ(dir.read("f.bin"), "data");
}

TEST(ReceivedFile, MissingFolderIsAnError)
{
    EXPECT_THROW(ReceivedFile("/nonexistent-folder-of-tolvane/", "x"), ProtocolError);
}

TEST(ReceivedFile, ABodyThatCantTakeItsPlaceIsKeptAsAPart)
{
    TempDir dir;
    // A folder already holds the target name, which makes commit() throw; the object must stay
    // usable so that keepPartial() can still save the body.
    ASSERT_TRUE(QDir(dir.path()).mkdir("victim"));
    {
        ReceivedFile received(dir.path(), "victim");
        received.file().write("all of it");
        EXPECT_THROW(received.commit(), ProtocolError);
        EXPECT_EQ(received.keepPartial(), dir.file("victim.part"));
    }
    EXPECT_EQ(dir.read("victim.part"), "all of it");
    EXPECT_TRUE(QFileInfo(dir.file("victim")).isDir());
}

TEST(ReceivedFile, WhenEvenThePartNameIsTakenTheBytesStayUnderTheirTemporaryName)
{
    TempDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("victim"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("victim.part"));
    QString kept;
    {
        ReceivedFile received(dir.path(), "victim");
        received.file().write("all of it");
        kept = received.keepPartial();
    }
    // Opened by the returned path, since the test fixes no name for it.
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << kept.toStdString();
    EXPECT_EQ(file.readAll(), "all of it");
}
