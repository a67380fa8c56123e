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
    // Each line as its bytes (rawLine) instead of as text (line). Set it before start.
    void setRaw(bool raw) { m_raw = raw; }

Q_SIGNALS:
    void line(const QString &text);
    void rawLine(const QByteArray &bytes);
    void finished();

private:
    void readSome();
    void emitLines();

    int m_fd;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_buffer;
    bool m_atEnd = false;
    bool m_raw = false;
};

} // namespace tolvane::cli
