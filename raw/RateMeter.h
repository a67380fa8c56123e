#pragma once

#include "protocol/Traffic.h"

#include <QString>

#include <deque>

namespace tolvane::raw {

// Rates over the last WindowMs from samples of a connection's counts (one a second, say). Not
// thread-safe: one sampler and reader.
class RateMeter
{
public:
    static constexpr qint64 WindowMs = 5000;
    void sample(qint64 nowMs, const traffic::Counts &counts);
    double bytesInPerSecond() const;
    double bytesOutPerSecond() const;

private:
    struct Sample
    {
        qint64 ms;
        qint64 bytesIn;
        qint64 bytesOut;
    };
    std::deque<Sample> m_samples;
};

// "1.2 KB/s", "3.4 MB/s", "0 B/s"
QString rateText(double bytesPerSecond);

} // namespace tolvane::raw
