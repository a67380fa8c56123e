#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace tolvane {

// The bytes a connection has received and not yet handed out. Pure: bytes in, lines and body
// pieces out, "need more" when a line is not complete yet. No sockets here.
class LineBuffer
{
public:
    // Bytes that may stand before the LF, CR included.
    static constexpr qsizetype MaxLineLength = 16384;

    enum class Result { Line, NeedMore, TooLong };

    void append(const char *data, qsizetype size);
    // Room for up to max more bytes at the end, to be written in place; commit(n) then keeps the first
    // n of them (and drops the rest).
    char *appendSpace(qsizetype max);
    void commit(qsizetype n);

    // Takes one line without its LF and without one CR just before the LF. TooLong leaves the
    // bytes where they are.
    Result takeLine(QByteArray &line);
    // The same, as a view of the buffer's own bytes: valid until the next append, appendSpace or take.
    Result takeLine(QByteArrayView &line);

    // Moves up to max buffered bytes to dst; returns how many.
    qsizetype take(char *dst, qsizetype max);

    qsizetype size() const { return m_data.size() - m_start; }
    bool isEmpty() const { return size() == 0; }
    // True when a whole line (or more than a line's worth) is buffered.
    bool hasLine() const;
    // True when count whole lines are buffered, or fewer followed by more than a line's worth (which
    // taking them will tell as TooLong).
    bool hasLines(int count) const;

private:
    void compact();

    QByteArray m_data;
    qsizetype m_start = 0;
    // Bytes from m_start already known to hold no LF.
    qsizetype m_scanned = 0;
    // Bytes at the end of m_data handed out by appendSpace and not yet committed.
    qsizetype m_space = 0;
};

} // namespace tolvane
