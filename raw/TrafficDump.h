#pragma once

#include "raw/Escapes.h"
#include "raw/TrafficEntry.h"

#include <QString>

#include <cstdio>
#include <memory>
#include <mutex>

namespace tolvane::raw {

// The traffic as a text dump, written as it happens: for each entry its head line, then its body
// (entryBody) and an empty line; flushed after each entry. UTF-8. Thread-safe. A write that fails (an
// output nobody reads) ends the dump, not the work: later entries are not written and failed() says so.
class TrafficDump
{
public:
    TrafficDump(std::FILE *out, bool hex, Encoding encoding); // stdout, say (not closed)
    ~TrafficDump();
    TrafficDump(const TrafficDump &) = delete;
    TrafficDump &operator=(const TrafficDump &) = delete;

    // A new file at path (replaced if it exists), closed with the dump; nothing and error set when it
    // can't be made.
    static std::unique_ptr<TrafficDump> open(const QString &path, bool hex, Encoding encoding,
                                             QString *error);
    void write(const Entry &entry);
    bool failed() const;

private:
    // This mutex synchronizes writes to m_out and m_failed.
    mutable std::mutex m_mutex;
    std::FILE *m_out;
    bool m_owned = false;
    bool m_hex;
    Encoding m_encoding;
    bool m_failed = false;
};

} // namespace tolvane::raw
