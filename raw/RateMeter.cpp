#include "raw/RateMeter.h"

namespace tolvane::raw {

void RateMeter::sample(qint64 nowMs, const traffic::Counts &counts)
{
    // Counts that went back belong to another connection: the rate starts afresh.
    if (!m_samples.empty() && (nowMs < m_samples.back().ms || counts.bytesIn < m_samples.back().bytesIn ||
                               counts.bytesOut < m_samples.back().bytesOut))
        m_samples.clear();
    m_samples.push_back(Sample{nowMs, counts.bytesIn, counts.bytesOut});
    // The oldest sample kept is the last one at or before the window's start, so the rate spans the
    // whole window.
    while (m_samples.size() > 2 && m_samples[1].ms <= nowMs - WindowMs)
        m_samples.pop_front();
}

double RateMeter::bytesInPerSecond() const
{
    if (m_samples.size() < 2 || m_samples.back().ms == m_samples.front().ms)
        return 0;
    return double(m_samples.back().bytesIn - m_samples.front().bytesIn) * 1000.0 /
           double(m_samples.back().ms - m_samples.front().ms);
}

double RateMeter::bytesOutPerSecond() const
{
    if (m_samples.size() < 2 || m_samples.back().ms == m_samples.front().ms)
        return 0;
    return double(m_samples.back().bytesOut - m_samples.front().bytesOut) * 1000.0 /
           double(m_samples.back().ms - m_samples.front().ms);
}

QString rateText(double bytesPerSecond)
{
    if (!(bytesPerSecond >= 0.5))
        return QStringLiteral("0 B/s");
    if (bytesPerSecond < 1024)
        return QStringLiteral("%1 B/s").arg(qint64(bytesPerSecond + 0.5));
    static const char *const units[] = {"KB/s", "MB/s", "GB/s", "TB/s"};
    double value = bytesPerSecond / 1024;
    int unit = 0;
    // 1023.96 KB/s would round to "1024.0 KB/s": that is 1.0 MB/s.
    while (value >= 1023.95 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

} // namespace tolvane::raw
