#include "cli/InputLines.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace tolvane::cli {

InputLines::InputLines(int fd, QObject *parent) : QObject(parent), m_fd(fd) {}

void InputLines::start()
{
    if (m_notifier || m_atEnd)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_notifier->setEnabled(!m_paused);
    connect(m_notifier, &QSocketNotifier::activated, this, &InputLines::readSome);
}

void InputLines::setPaused(bool paused)
{
    m_paused = paused;
    if (m_notifier && !m_atEnd)
        m_notifier->setEnabled(!paused);
}

void InputLines::readSome()
{
    // One read per wake-up: the notifier said there is something, so it does not block.
    // Bytes passed through go in larger reads: fewer sends for a stream piped in.
    thread_local std::vector<char> buffer;
    buffer.resize(m_passThrough ? PassThroughRead : 65536);
    char *const chunk = buffer.data();
    const ssize_t got = ::read(m_fd, chunk, buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got > 0 && m_passThrough) {
        Q_EMIT rawLine(QByteArray(chunk, got), false);
        Q_EMIT readDone();
        return;
    }
    if (got > 0) {
        m_buffer.append(chunk, got);
        emitLines();
        Q_EMIT readDone();
        return;
    }
    m_notifier->setEnabled(false);
    m_atEnd = true;
    if (!m_buffer.isEmpty() || m_inLine) {
        QByteArray last = std::exchange(m_buffer, {});
        if (last.endsWith('\r'))
            last.chop(1);
        m_inLine = false;
        if (m_raw)
            Q_EMIT rawLine(last, true);
        else
            Q_EMIT line(QString::fromLocal8Bit(last));
    }
    Q_EMIT readDone();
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
        m_inLine = false;
        if (m_raw)
            Q_EMIT rawLine(QByteArray(start, length), true);
        else
            Q_EMIT line(QString::fromLocal8Bit(start, length));
    }
    m_buffer.remove(0, begin);
    if (!m_raw || m_buffer.size() < m_maxPiece)
        return;
    // A long line without its end goes on in pieces, each ending before a CR that may come before the
    // LF and at a character's first byte, so that a piece is whole text.
    qsizetype cut = m_buffer.size();
    if (m_buffer.at(cut - 1) == '\r')
        --cut;
    for (int back = 0; back < 3 && cut > 1 && (uchar(m_buffer.at(cut - 1)) & 0xc0) == 0x80; ++back)
        --cut;
    if (cut > 1 && uchar(m_buffer.at(cut - 1)) >= 0xc0)
        --cut;
    m_inLine = true;
    const QByteArray piece = m_buffer.left(cut);
    m_buffer.remove(0, cut);
    Q_EMIT rawLine(piece, false);
}

} // namespace tolvane::cli
