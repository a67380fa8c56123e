#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdio>
#include <mutex>

namespace tolvane::cli {

// Lines for standard output, from any thread, one whole line each and in the order they came. They
// are written in batches from the owner's event loop, so a flood of relayed chat costs no system call
// per line; flush() writes what is waiting at once.
class LinePrinter : public QObject
{
    Q_OBJECT

public:
    explicit LinePrinter(std::FILE *out, QObject *parent = nullptr);
    ~LinePrinter() override;

    // Each line starts with the local time in ISO 8601 (with milliseconds and the offset from UTC).
    void setTimestamps(bool on) { m_timestamps = on; }
    // Thread-safe.
    void print(const QString &line);
    void flush();

    static QString timestamp();

private:
    Q_INVOKABLE void flushPosted();

    std::FILE *m_out;
    bool m_timestamps = false;
    // This mutex guards m_pending and the writes to m_out.
    std::mutex m_mutex;
    QByteArray m_pending;
};

} // namespace tolvane::cli
