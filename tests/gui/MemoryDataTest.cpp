/*
 * Checks a table of address rows that are numbered from 1, where a current row of 0 means there is
 * none. Each test makes its own table, so nothing carries over between them; fill() opens and
 * loads it, and rowsOf() reads it back for comparison. A table has to be open before rows are
 * added or deleted, and closing it discards them.
 */
#include "app/MemoryData.h"

#include <QSignalSpy>
#include <QTest>

using tolvane::MemoryData;

namespace {

// Gives an empty list for a closed table, since its record count is 0.
QStringList rowsOf(const MemoryData &data)
{
    QStringList rows;
    for (int row = 1; row <= data.recordCount(); ++row)
        rows << data.ipAddr(row);
    return rows;
}

// Each append makes its row current, so the last one is current afterwards. Opening an open table
// keeps its rows, so these would be added to them.
void fill(MemoryData &data, const QStringList &rows)
{
    data.open();
    for (const QString &row : rows)
        data.append(row);
}

} // namespace

class MemoryDataTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void appendPutsTheNewRowLastAndMakesItCurrent()
    {
        MemoryData data;
        data.open();
        QSignalSpy moved(&data, &MemoryData::currentRowChanged);
        QCOMPARE(data.append(QStringLiteral("10.0.0.1")), 1);
        data.setCurrentRow(1);
        QCOMPARE(data.append(QStringLiteral("10.0.0.2")), 2);
        QCOMPARE(data.currentRow(), 2);
        QCOMPARE(data.currentIpAddr(), QStringLiteral("10.0.0.2"));
        QCOMPARE(rowsOf(data), QStringList({"10.0.0.1", "10.0.0.2"}));
        // Only the last signal counts, so extra ones on the way do not fail the test.
        QCOMPARE(moved.last().at(0).toInt(), 2);
    }

    void deleteCurrent_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<int>("currentAfter");
        // The current number stays unless it is past the end: deleting 1 of 3 leaves 1, now "b",
        // while deleting 3 leaves two rows and so 2.
        QTest::newRow("first: the next row takes its place") << 1 << QStringList({"b", "c"}) << 1;
        QTest::newRow("middle: the next row takes its place") << 2 << QStringList({"a", "c"}) << 2;
        QTest::newRow("last: the new last row") << 3 << QStringList({"a", "b"}) << 2;
    }
    void deleteCurrent()
    {
        QFETCH(int, current);
        QFETCH(QStringList, left);
        QFETCH(int, currentAfter);
        MemoryData data;
        fill(data, {"a", "b", "c"});
        data.setCurrentRow(current);
        data.deleteCurrent();
        QCOMPARE(rowsOf(data), left);
        QCOMPARE(data.currentRow(), currentAfter);
    }

    void deletingTheOnlyRowLeavesNoCurrentRow()
    {
        MemoryData data;
        fill(data, {"a"});
        // No setCurrentRow() is needed, as fill() left the row current.
        data.deleteCurrent();
        QCOMPARE(data.recordCount(), 0);
        QCOMPARE(data.currentRow(), 0);
        QVERIFY_THROWS_EXCEPTION(MemoryData::Error, data.deleteCurrent());
    }

    void setCurrentRowStaysInsideTheTable()
    {
        MemoryData data;
        fill(data, {"a", "b", "c"});
        // fill() left row 3 current, so this must really move to 1, and the 9 below must move back
        // to 3.
        data.setCurrentRow(0);
        QCOMPARE(data.currentRow(), 1);
        data.setCurrentRow(9);
        QCOMPARE(data.currentRow(), 3);
    }

    void openAndClose()
    {
        MemoryData data;
        QVERIFY(!data.isOpen());
        // append() does not open the table by itself; it throws.
        QVERIFY_THROWS_EXCEPTION(MemoryData::Error, data.append(QStringLiteral("a")));
        data.close(); // closing a closed table does nothing
        fill(data, {"a", "b"});
        data.open(); // opening an open table keeps its rows
        QCOMPARE(rowsOf(data), QStringList({"a", "b"}));
        data.close();
        QVERIFY(!data.isOpen());
        QCOMPARE(data.recordCount(), 0);
        QCOMPARE(data.currentRow(), 0);
        QVERIFY_THROWS_EXCEPTION(MemoryData::Error, data.deleteCurrent());
        data.open();
        QCOMPARE(data.recordCount(), 0);
    }

    void ipAddrIsCutToThirtyBytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored");
        const QString thirty = QString(30, QLatin1Char('1'));
        // A Korean character counts as two bytes and an ASCII one as one, so 15 make 30.
        const QString hangul15 = QString(15, QChar(0xAC00)); // 30 bytes
        QTest::newRow("30 bytes stay") << thirty << thirty;
        QTest::newRow("35 bytes: the first 30") << thirty + QStringLiteral("23456") << thirty;
        QTest::newRow("16 Korean characters: 15") << hangul15 + QChar(0xAC01) << hangul15;
        // 1 + 15 * 2 is 31 bytes. The last character would straddle the limit, so it goes whole
        // and 29 bytes stay.
        QTest::newRow("no character cut in half")
            << QStringLiteral("a") + hangul15 << QStringLiteral("a") + QString(14, QChar(0xAC00));
        // 43 bytes with its scope, well over the limit, yet a real IPv6 address is exempt.
        const QString ipv6 = QStringLiteral("2001:db8:1234:5678:9abc:def0:1234:5678%eth0");
        QTest::newRow("an IPv6 address stays whole") << ipv6 << ipv6;
        // Colons alone do not earn the exemption: a run of 30 digits is no IPv6 group, so the 32
        // bytes are cut to 2 + 28.
        QTest::newRow("other text with colons: the first 30")
            << QStringLiteral("::") + thirty << QStringLiteral("::") + QString(28, QLatin1Char('1'));
    }
    void ipAddrIsCutToThirtyBytes()
    {
        QFETCH(QString, text);
        QFETCH(QString, stored);
        MemoryData data;
        fill(data, {text});
        QCOMPARE(data.ipAddr(1), stored);
    }

    // A row keeps its id while rows before it go, and no later row, nor a row after a reopening, gets
    // the id of one that went.
    void aRowKeepsItsIdWhereverItMoves()
    {
        MemoryData data;
        // The first two rows hold the same address, so only the id can tell them apart.
        fill(data, {"10.0.0.1", "10.0.0.1", "10.0.0.2"});
        const quint64 first = data.rowId(1), second = data.rowId(2), third = data.rowId(3);
        QVERIFY(first != second && second != third && first != third);
        data.setCurrentRow(1);
        data.deleteCurrent();
        // An id whose row is gone gives 0, not an error; the rows behind it move up by one.
        QCOMPARE(data.rowOfId(first), 0);
        QCOMPARE(data.rowOfId(second), 1);
        QCOMPARE(data.rowOfId(third), 2);
        const int added = data.append(QStringLiteral("10.0.0.1"));
        QVERIFY(data.rowId(added) != first);
        data.close();
        QCOMPARE(data.rowOfId(second), 0);
        data.open();
        data.append(QStringLiteral("10.0.0.1"));
        QVERIFY(data.rowId(1) != first && data.rowId(1) != second);
        // Only one row exists, and unlike rowOfId() a row number out of range throws.
        QVERIFY_THROWS_EXCEPTION(MemoryData::Error, data.rowId(2));
    }
};

// The table needs no widgets, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(MemoryDataTest)
#include "MemoryDataTest.moc"
