#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdio>
#include <memory>

namespace tolvane::cli {

// Lines for standard output, from any thread, one whole line each and in the order they came.
//
// print() never waits for the output: the lines go into a bounded queue, and a thread of the printer's
// own writes them out in batches, so a flood of relayed chat costs no system call per line and a reader
// that stalls (a full pipe, a paused terminal) never holds up the caller. When the queue is full, lines
// are left out and counted; once there is room again one line says how many.
class LinePrinter : public QObject
{
    Q_OBJECT

public:
    // Most bytes of lines waiting for the output.
    static constexpr qsizetype Capacity = 4 << 20;
    // How long flush() waits for an output that takes nothing more.
    static constexpr std::chrono::milliseconds FlushStall{1000};

    explicit LinePrinter(std::FILE *out, QObject *parent = nullptr);
    // Flushes as flush() does; a writing thread still held by the output is left to the process's end.
    ~LinePrinter() override;

    // Each line starts with the local time in ISO 8601 (with milliseconds and the offset from UTC).
    void setTimestamps(bool on);
    // Thread-safe; never waits for the output.
    void print(const QString &line);
    // Waits until every line printed so far has been written, as long as the output goes on taking
    // them: gives up once it has taken nothing for stall.
    void flush(std::chrono::milliseconds stall = FlushStall);

    static QString timestamp();
    // The line that stands for lines left out.
    static QString leftOut(qint64 lines);

private:
    struct Queue;

    bool m_timestamps = false;
    std::shared_ptr<Queue> m_queue;
};

} // namespace tolvane::cli
