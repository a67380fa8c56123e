/*
 * Works out a transfer's speed and time left from samples of bytes done against time, and words
 * them. begin lays down a zero sample, update adds one and drops those the window no longer needs,
 * and the rates are differences between two kept samples. The code relies on times that never go
 * back, since it takes the samples to be in time order.
 */
#include "session/TransferFigures.h"

#include "protocol/TextFormat.h"

#include <cmath>

namespace tolvane {

void TransferFigures::begin(qint64 total, qint64 nowMs)
{
    m_total = total;
    m_startMs = nowMs;
    m_samples.clear();
    m_samples.push_back({0, nowMs});
}

// Begun at 0 and updated at 1000, 2000 and 4500 ms, the window starts at 1500: the sample at 0
// goes, the one at 1000 stays as the base, and the rate spans 3500 ms.
void TransferFigures::update(qint64 done, qint64 nowMs)
{
    m_samples.push_back({done, nowMs});
    // Keep one sample at or before the window's start, so the window always spans about WindowMs.
    while (m_samples.size() > 2 && m_samples[1].atMs <= nowMs - WindowMs)
        m_samples.pop_front();
}

std::optional<double> TransferFigures::rate() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    return rateSince(m_samples.front().atMs);
}

std::optional<double> TransferFigures::rateSince(qint64 fromMs) const
{
    auto first = m_samples.rend();
    // Searched from the newest back, so the base is the latest sample not after fromMs.
    for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it)
        if (it->atMs <= fromMs) {
            first = it;
            break;
        }
    if (first == m_samples.rend())
        return std::nullopt;
    const Sample &last = m_samples.back();
    // Two samples within the same millisecond would divide by zero.
    if (last.atMs <= first->atMs)
        return std::nullopt;
    return double(last.done - first->done) * 1000.0 / double(last.atMs - first->atMs);
}

bool TransferFigures::isSteady() const
{
    if (m_samples.size() < 2)
        return false;
    const qint64 now = m_samples.back().atMs;
    // Right after the start the figure still counts the buffers filling, and one moment says little.
    if (m_samples.front().atMs > now - WindowMs)
        return false;
    // Compares the whole window with its last 1500 ms: against 100 MB/s overall, 80 is steady and
    // 70 is not. A stalled transfer has a whole rate of 0 and would match itself, hence the test
    // for more than 0.
    const std::optional<double> whole = rate();
    const std::optional<double> recent = rateSince(now - WindowMs / 2);
    return whole && recent && *whole > 0 && std::abs(*recent - *whole) <= SteadyShare * *whole;
}

std::optional<qint64> TransferFigures::secondsLeft() const
{
    const std::optional<double> speed = rate();
    if (!speed || *speed <= 0 || !isSteady())
        return std::nullopt;
    // Never negative, even when more than the total was reported; 250 bytes left at 100 B/s give 3
    // seconds.
    const qint64 left = std::max<qint64>(0, m_total - done());
    return qint64(std::ceil(double(left) / *speed));
}

QString TransferFigures::progressDetail() const
{
    const std::optional<double> speed = rate();
    if (!speed)
        return QString();
    QString text = rateText(*speed);
    if (const std::optional<qint64> left = secondsLeft())
        text += QStringLiteral(" · ") + durationText(*left * 1000);
    return text;
}

QString TransferFigures::rateText(double bytesPerSecond)
{
    static const char *const units[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
    double value = std::max(0.0, bytesPerSecond);
    int unit = 0;
    // 1000 and more of a unit is shown in the next one, so a figure never takes four digits.
    while (value >= 999.5 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    // The limits sit where rounding would add a digit: 9.996 with two decimals would read 10.00,
    // so it gets one and ends as "10". 1000 B/s becomes 0.9766 KB/s and reads "0.98 KB/s".
    const int decimals = (unit == 0 || value >= 99.95) ? 0 : value >= 9.995 ? 1 : 2;
    QString figure = QString::number(value, 'f', decimals);
    // Only zeros after a decimal point may go; without this test "100" would shrink to "1".
    if (decimals > 0) {
        while (figure.endsWith(QLatin1Char('0')))
            figure.chop(1);
        if (figure.endsWith(QLatin1Char('.')))
            figure.chop(1);
    }
    return figure + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString TransferFigures::durationText(qint64 ms, bool tenths)
{
    ms = std::max<qint64>(0, ms);
    // From 9950 ms on, a tenth could round to "10.0 s", so whole seconds take over.
    if (tenths && ms < 9950)
        return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
    // Rounded up, so 59,001 ms reads "1 min" and a remainder never shows as "0 s".
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return seconds % 60 ? QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60)
                            : QStringLiteral("%1 min").arg(seconds / 60);
    // Hours drop the seconds, rounding up again: 3661 s are 62 minutes, "1 h 2 min".
    const qint64 minutes = (seconds + 59) / 60;
    return minutes % 60 ? QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60)
                        : QStringLiteral("%1 h").arg(minutes / 60);
}

QString TransferFigures::summary(qint64 bytes, qint64 elapsedMs)
{
    // A transfer over within a millisecond counts as one.
    const double speed = double(bytes) * 1000.0 / double(std::max<qint64>(1, elapsedMs));
    return sizeText(bytes) + QStringLiteral("바이트 · ") + durationText(elapsedMs, true) + QStringLiteral(" · ") +
           rateText(speed);
}

} // namespace tolvane
