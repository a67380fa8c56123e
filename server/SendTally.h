#pragma once

#include <QString>

#include <functional>
#include <mutex>

namespace tolvane {

// The outcome of one operator send to many targets: told once, when the last target is done, with the
// first error any of them had (empty: every target had the whole message).
class SendTally
{
public:
    SendTally(qsizetype targets, std::function<void(const QString &error)> finished)
        : m_left(targets), m_finished(std::move(finished))
    {
        if (m_left == 0)
            m_finished(QString());
    }
    void done(const QString &error)
    {
        QString first;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_error.isEmpty())
                m_error = error;
            if (--m_left > 0)
                return;
            first = m_error;
        }
        m_finished(first);
    }

private:
    // This mutex guards everything below.
    std::mutex m_mutex;
    qsizetype m_left;
    QString m_error;
    std::function<void(const QString &)> m_finished;
};

} // namespace tolvane
