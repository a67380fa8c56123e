// The printer of the commands never makes its callers wait for the output: when the output stalls, lines
// are left out, and one line says how many.

#include "cli/LinePrinter.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <unistd.h>

using tolvane::cli::LinePrinter;

TEST(LinePrinter, AStalledOutputLeavesLinesOutAndSaysHowMany)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE *out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    const QString filler(90, QLatin1Char('p'));
    // Three times what the queue holds, and nobody reads the pipe meanwhile: print must not wait for it.
    const int total = int(LinePrinter::Capacity / 100) * 3;
    QByteArray output;
    std::thread reader;
    {
        LinePrinter printer(out);
        for (int i = 0; i < total; ++i)
            printer.print(QString::number(i).rightJustified(8, QLatin1Char('0')) + filler);
        reader = std::thread([&] {
            char chunk[65536];
            for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
                output.append(chunk, n);
        });
    }
    std::fclose(out);
    reader.join();
    ::close(fds[0]);

    QList<QByteArray> lines = output.split('\n');
    ASSERT_EQ(lines.takeLast(), QByteArray());
    ASSERT_GE(lines.size(), 2);
    // The lines that were written come in order from the first, then the count of the rest.
    const QByteArray last = lines.takeLast();
    for (int i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i].left(8).toInt(), i) << lines[i].toStdString();
    EXPECT_EQ(last, LinePrinter::leftOut(total - lines.size()).toUtf8());
    EXPECT_LT(lines.size(), total);
}
