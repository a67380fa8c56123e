#pragma once

#include <QString>

#include <deque>
#include <optional>

namespace tolvane {

// The figures of one body transfer as it goes: the current speed over the last few seconds, the time
// left at that speed once the speed is steady, and the texts the window shows for them. Times are given by
// the caller (ms on any steady clock), so the figures follow from what was seen, not from when they are asked
// for.
class TransferFigures
{
public:
    // The speed is measured over the samples of about this long before the latest.
    static constexpr qint64 WindowMs = 3000;
    // The speed counts as steady when the speed over the latter half of a whole window is within this
    // share of the speed over all of it.
    static constexpr double SteadyShare = 0.25;

    // A transfer of total bytes starts at nowMs.
    void begin(qint64 total, qint64 nowMs);
    // done bytes of it have gone across by nowMs.
    void update(qint64 done, qint64 nowMs);

    qint64 done() const { return m_samples.empty() ? 0 : m_samples.back().done; }
    qint64 elapsedMs() const { return m_samples.empty() ? 0 : m_samples.back().atMs - m_startMs; }
    // Bytes a second over the window; nothing before two samples a moment apart.
    std::optional<double> rate() const;
    // The transfer has run a whole window and its speed has settled.
    bool isSteady() const;
    // Whole seconds left at the current speed, rounded up; nothing until the speed is steady.
    std::optional<qint64> secondsLeft() const;

    // What the progress bar shows beside its percentage: "812 MB/s · 3 s", "812 MB/s" while the speed
    // is settling, or "" with no speed yet.
    QString progressDetail() const;

    // "812 MB/s", "1.5 KB/s", "0 B/s": bytes a second with 1024 a step, three figures at most.
    static QString rateText(double bytesPerSecond);
    // "3 s", "1 min 5 s", "2 h 3 min"; below ten seconds with a tenth ("0.4 s") when tenths is true.
    static QString durationText(qint64 ms, bool tenths = false);
    // The line for a finished transfer: "3,000,000바이트 · 0.3 s · 9.5 MB/s".
    static QString summary(qint64 bytes, qint64 elapsedMs);

private:
    struct Sample
    {
        qint64 done;
        qint64 atMs;
    };
    // Bytes a second from the sample at or before fromMs to the latest.
    std::optional<double> rateSince(qint64 fromMs) const;
    qint64 m_total = 0;
    qint64 m_startMs = 0;
    std::deque<Sample> m_samples;
};

} // namespace tolvane
