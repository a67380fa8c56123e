#pragma once

#include "cli/RawSettings.h"
#include "protocol/Traffic.h"
#include "raw/Answerer.h"
#include "raw/Scheduler.h"
#include "raw/TrafficBatcher.h"

#include <QHash>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tolvane::raw {
class Capture;
class TrafficDump;
} // namespace tolvane::raw

namespace tolvane::cli {

// Where the traffic of a raw command goes: the engine's sink fans out to standard output (the bytes
// that arrive, or entries as a dump shows them), a dump file, a capture and the rules' answers.
//
// The engine calls the sink on its own threads; the bytes for standard output and the dump go through
// a batcher, and a thread of this object's own writes them out, so a terminal that stalls slows the
// peers (their reading waits, TCP slows them) but never loses a byte nor holds up the event loop.
class RawTraffic
{
public:
    using StreamOpened = std::function<void(const traffic::Stream &stream)>;
    using StreamClosed = std::function<void(quint64 stream)>;

    explicit RawTraffic(const RawSettings &settings);
    // Writes what is left (finish()).
    ~RawTraffic();
    RawTraffic(const RawTraffic &) = delete;
    RawTraffic &operator=(const RawTraffic &) = delete;

    // Makes the capture and the dump files and starts the writer; false, with error set, when a file
    // can't be made. send takes the rules' answers, on the engine's or the scheduler's thread.
    bool start(raw::Answerer::Send send, QString *error);
    // Called after the sink's own, on the engine's threads (serve's sequences per peer).
    void setStreamHooks(StreamOpened opened, StreamClosed closed);
    traffic::Sink sink();
    raw::Scheduler &scheduler() { return m_scheduler; }
    // Before the engine stops: the sink's calls no longer wait for the writer, so no stop waits on an
    // output that takes nothing.
    void release();
    // Cancels waiting answers, writes every entry still held, closes the capture (each stream ended) and
    // the dump; the sink's calls after it do nothing. Idempotent. A thread of the engine may still call
    // the sink until the engine has joined it: the engine must go before this object.
    void finish();

private:
    void opened(const traffic::Stream &stream);
    void bytes(quint64 id, traffic::Direction direction, QByteArrayView bytes, traffic::Origin origin);
    void closed(quint64 id);
    void runWriter();
    void write(const raw::Entry &entry);
    // The bytes that arrive, as they are, on standard output; after a failed write nothing more.
    void writeOut(const QByteArray &bytes);
    // The same, straight from the engine's thread (the bytes view alone, when standard output allows).
    void writeDirect(QByteArrayView bytes);

    const RawSettings &m_settings;
    // Every entry through the batcher, or only what arrives (the bytes view alone).
    bool m_allDirections = false;
    raw::Scheduler m_scheduler;
    std::unique_ptr<raw::Answerer> m_answerer;
    std::unique_ptr<raw::Capture> m_capture;
    std::unique_ptr<raw::TrafficDump> m_viewDump; // on standard output
    std::unique_ptr<raw::TrafficDump> m_fileDump;
    raw::TrafficBatcher m_batcher;
    StreamOpened m_openedHook;
    StreamClosed m_closedHook;
    bool m_outFailed = false;
    // Standard output written straight from the engine's threads (-1: through the writer), and what
    // wakes a write that waits for it when the command stops.
    int m_directOut = -1;
    bool m_ownsDirectOut = false;
    int m_stopOut = -1;
    std::mutex m_outMutex;

    // The sink's calls hold this shared, finish() exclusively: none runs during or after the finish.
    std::shared_mutex m_sinkMutex;
    bool m_sinkClosed = false;

    // This mutex guards the names of the streams and the writer's stop.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    QHash<quint64, QString> m_addresses;
    bool m_stopping = false;
    // Bytes came for the writer since it last took (the bytes view alone).
    bool m_arrived = false;
    std::thread m_writer;
    bool m_finished = false;
};

} // namespace tolvane::cli
