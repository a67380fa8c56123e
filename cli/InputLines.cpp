#include "cli/InputLines.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
        if (m_commands)
            passThroughWithCommands(chunk, got);
        else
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
    if (m_passThrough && m_inCommand) {
        // A last line without its end: a command still, or bytes.
        m_inCommand = false;
        endCommand(std::exchange(m_command, {}));
    }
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

void InputLines::endCommand(QByteArray text)
{
    if (text.startsWith("//")) {
        // A line of bytes that begins with a slash, typed with two.
        Q_EMIT rawLine(text.mid(1), false);
        return;
    }
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    Q_EMIT line(QString::fromUtf8(text));
}

void InputLines::passThroughWithCommands(const char *chunk, qsizetype size)
{
    qsizetype at = 0;
    while (at < size) {
        if (m_inCommand) {
            const char *end = static_cast<const char *>(std::memchr(chunk + at, '\n', size_t(size - at)));
            const qsizetype stop = end ? end - chunk + 1 : size;
            // A command is a short line: past the bound the rest of it is let go.
            if (m_command.size() < MaxPiece)
                m_command.append(chunk + at, std::min(stop - at, MaxPiece - m_command.size()));
            at = stop;
            if (!end)
                return;
            m_inCommand = false;
            m_atLineStart = true;
            endCommand(std::exchange(m_command, {}));
            continue;
        }
        if (m_atLineStart && chunk[at] == '/') {
            m_inCommand = true;
            continue;
        }
        // Bytes up to the next line that begins with a slash.
        qsizetype stop = size;
        for (const char *from = chunk + at;;) {
            const char *end = static_cast<const char *>(std::memchr(from, '\n', size_t(chunk + size - from)));
            if (!end || end + 1 == chunk + size)
                break;
            if (end[1] == '/') {
                stop = end - chunk + 1;
                break;
            }
            from = end + 1;
        }
        Q_EMIT rawLine(QByteArray(chunk + at, stop - at), false);
        m_atLineStart = chunk[stop - 1] == '\n';
        at = stop;
    }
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
