#include "cli/LinePrinter.h"

#include <QDateTime>

namespace tolvane::cli {

LinePrinter::LinePrinter(std::FILE *out, QObject *parent) : QObject(parent), m_out(out) {}

LinePrinter::~LinePrinter()
{
    flush();
}

QString LinePrinter::timestamp()
{
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

void LinePrinter::print(const QString &line)
{
    // Qt speaks UTF-8 to the terminal on this platform, whatever the locale says.
    QByteArray bytes = (m_timestamps ? timestamp() + QLatin1Char(' ') + line : line).toLocal8Bit();
    bytes += '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool first = m_pending.isEmpty();
    m_pending += bytes;
    if (first)
        QMetaObject::invokeMethod(this, "flushPosted", Qt::QueuedConnection);
}

void LinePrinter::flushPosted()
{
    flush();
}

void LinePrinter::flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pending.isEmpty()) {
        std::fwrite(m_pending.constData(), 1, size_t(m_pending.size()), m_out);
        m_pending.clear();
    }
    std::fflush(m_out);
}

} // namespace tolvane::cli
