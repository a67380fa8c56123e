#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace tolvane::cli {

// Lines of a file descriptor (standard input), read as they come without blocking the event loop.
// Each line is emitted without its LF (and a CR before it); a last line without LF comes at the end.
// As text, a line is read in the locale's encoding; as bytes, it is what was read.
class InputLines : public QObject
{
    Q_OBJECT

public:
    explicit InputLines(int fd, QObject *parent = nullptr);

    void start();
    // Each line as its bytes (rawLine) instead of as text (line), a line longer than maxPiece in pieces
    // as it comes, so that no line is held whole. Set it before start.
    static constexpr qsizetype MaxPiece = 64 * 1024;
    // The most one read takes when passing through.
    static constexpr qsizetype PassThroughRead = 1024 * 1024;
    void setRaw(bool raw, qsizetype maxPiece = MaxPiece)
    {
        m_raw = raw;
        m_maxPiece = maxPiece;
    }
    // Raw, and each read as it came (rawLine with whole false): no lines, nothing taken off or added.
    void setPassThrough(bool through) { m_passThrough = through; }
    // Passing through, a line that begins with "/" is a command, emitted as a line (line), and one that
    // begins with "//" is bytes that begin with "/".
    void setCommands(bool commands) { m_commands = commands; }

    // Stops reading (what has been read is emitted still) until resumed: the reader of the lines can't
    // keep up.
    void setPaused(bool paused);

Q_SIGNALS:
    void line(const QString &text);
    // whole: the line, or its last piece; else a piece of it with more to come.
    void rawLine(const QByteArray &bytes, bool whole);
    // The lines of one read have all been emitted (before finished, at the end).
    void readDone();
    void finished();

private:
    void readSome();
    void emitLines();
    void passThroughWithCommands(const char *chunk, qsizetype size);
    void endCommand(QByteArray text);

    int m_fd;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_buffer;
    bool m_atEnd = false;
    bool m_paused = false;
    bool m_raw = false;
    bool m_passThrough = false;
    bool m_commands = false;
    bool m_atLineStart = true;
    bool m_inCommand = false;
    QByteArray m_command;
    qsizetype m_maxPiece = MaxPiece;
    // Pieces of the line under way have been emitted.
    bool m_inLine = false;
};

} // namespace tolvane::cli
