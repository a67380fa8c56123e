/*
 * Holds received bytes in one array and hands them out from the front. Bytes come in by append, or
 * by appendSpace, which must be followed by commit before the buffer is used again. takeLine and
 * take move m_start forward, and compact or an emptied buffer gives the room back. m_scanned lets
 * takeLine search a line that arrives in pieces without starting over.
 */
#include "protocol/LineBuffer.h"

#include <algorithm>
#include <cstring>

namespace tolvane {

void LineBuffer::append(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    compact();
    m_data.append(data, size);
}

char *LineBuffer::appendSpace(qsizetype max)
{
    compact();
    const qsizetype used = m_data.size();
    m_data.resize(used + max);
    m_space = max;
    return m_data.data() + used;
}

void LineBuffer::commit(qsizetype n)
{
    // With 100 bytes held, room for 50 and n = 20, this keeps 150 - 50 + 20 = 120. A negative n,
    // as from a failed read, keeps none of the room.
    m_data.truncate(m_data.size() - m_space + std::clamp<qsizetype>(n, 0, m_space));
    m_space = 0;
    if (m_data.isEmpty())
        m_data.clear(); // an idle connection holds no buffer
}

bool LineBuffer::hasLine() const
{
    const char *begin = m_data.constData() + m_start;
    const qsizetype limit = std::min(size(), MaxLineLength + 1);
    if (std::memchr(begin + m_scanned, '\n', size_t(limit - std::min(m_scanned, limit))))
        return true;
    return size() > MaxLineLength;
}

bool LineBuffer::hasLines(int count) const
{
    const char *at = m_data.constData() + m_start;
    const char *const end = at + size();
    for (int i = 0; i < count; ++i) {
        const qsizetype limit = std::min<qsizetype>(end - at, MaxLineLength + 1);
        const void *lf = std::memchr(at, '\n', size_t(limit));
        if (!lf)
            return end - at > MaxLineLength;
        at = static_cast<const char *>(lf) + 1;
    }
    return true;
}

LineBuffer::Result LineBuffer::takeLine(QByteArray &line)
{
    QByteArrayView view;
    const Result result = takeLine(view);
    if (result == Result::Line) {
        line = view.toByteArray();
        if (m_start == m_data.size()) {
            m_data.clear(); // an idle connection holds no buffer
            m_start = 0;
        }
    }
    return result;
}

LineBuffer::Result LineBuffer::takeLine(QByteArrayView &line)
{
    const char *begin = m_data.constData() + m_start;
    // The LF may stand at index MaxLineLength at the latest.
    const qsizetype limit = std::min(size(), MaxLineLength + 1);
    const qsizetype from = std::min(m_scanned, limit);
    const void *lf = std::memchr(begin + from, '\n', size_t(limit - from));
    if (!lf) {
        // These bytes hold no LF, so the next call starts after them. At exactly 16384 bytes the
        // answer is NeedMore, as the next byte may be the LF; one more makes it TooLong.
        m_scanned = limit;
        return size() > MaxLineLength ? Result::TooLong : Result::NeedMore;
    }
    const qsizetype end = static_cast<const char *>(lf) - begin;
    qsizetype length = end;
    if (length > 0 && begin[length - 1] == '\r')
        --length;
    line = QByteArrayView(begin, length);
    // "ab" with CR and LF gives a view of 2 bytes and moves m_start by 4. Nothing is freed here,
    // since the view points into m_data.
    m_start += end + 1;
    m_scanned = 0;
    return Result::Line;
}

qsizetype LineBuffer::take(char *dst, qsizetype max)
{
    const qsizetype n = std::min(max, size());
    if (n <= 0)
        return 0;
    std::memcpy(dst, m_data.constData() + m_start, size_t(n));
    m_start += n;
    m_scanned = std::max<qsizetype>(0, m_scanned - n);
    if (m_start == m_data.size()) {
        m_data.clear();
        m_start = 0;
    }
    return n;
}

void LineBuffer::compact()
{
    // Keep appends amortised: drop consumed bytes once they outweigh the rest.
    if (m_start > 0 && m_start >= m_data.size() - m_start) {
        // At least as many bytes are dropped as are moved. m_scanned stays right, being relative
        // to m_start.
        m_data.remove(0, m_start);
        m_start = 0;
    }
}

} // namespace tolvane
