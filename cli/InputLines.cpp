#include "cli/InputLines.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace tolvane::cli {

InputLines::InputLines(int fd, QObject *parent) : QObject(parent), m_fd(fd) {}

void InputLines::start()
{
    if (m_notifier || m_atEnd)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InputLines::readSome);
}

void InputLines::readSome()
{
    // One read per wake-up: the notifier said there is something, so it does not block.
    char chunk[65536];
    const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got > 0) {
        m_buffer.append(chunk, got);
        emitLines();
        return;
    }
    m_notifier->setEnabled(false);
    m_atEnd = true;
    if (!m_buffer.isEmpty()) {
        QByteArray last = std::exchange(m_buffer, {});
        if (last.endsWith('\r'))
            last.chop(1);
        if (m_raw)
            Q_EMIT rawLine(last);
        else
            Q_EMIT line(QString::fromLocal8Bit(last));
    }
    Q_EMIT finished();
}

void InputLines::emitLines()
{
    qsizetype begin = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', begin);
        if (end < 0)
            break;
        qsizetype length = end - begin;
        if (length > 0 && m_buffer.at(end - 1) == '\r')
            --length;
        const char *start = m_buffer.constData() + begin;
        begin = end + 1;
        if (m_raw)
            Q_EMIT rawLine(QByteArray(start, length));
        else
            Q_EMIT line(QString::fromLocal8Bit(start, length));
    }
    m_buffer.remove(0, begin);
}

} // namespace tolvane::cli
