#include "session/TransferTally.h"

#include "session/StatusText.h"

namespace tolvane {

void TransferTally::begin(WorkMode mode, qint64 max)
{
    m_max = max;
    m_uploading = mode == WorkMode::Write;
    m_handed = 0;
    m_leftMachine = 0;
    m_clock.start();
    m_figures.begin(max, 0);
}

void TransferTally::work(qint64 count)
{
    m_handed = count;
    if (m_clock.isValid())
        m_figures.update(m_uploading ? m_leftMachine : count, m_clock.elapsed());
}

QString TransferTally::end()
{
    if (!m_clock.isValid())
        return QString();
    // The whole body when it went across; of one cut short, what came, or what left this machine.
    const bool complete = m_handed == m_max;
    const qint64 moved = complete ? m_max : m_uploading ? m_leftMachine : m_handed;
    m_figures.update(moved, m_clock.elapsed());
    m_clock.invalidate();
    return statustext::transferEnded(!m_uploading, moved, m_figures.elapsedMs(), complete);
}

} // namespace tolvane
