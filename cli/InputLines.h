#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace tolvane::cli {

// Lines of a file descriptor (standard input), read as they come without blocking the event loop.
// Each line is emitted without its LF (and a CR before it); a last line without LF comes at the end.
class InputLines : public QObject
{
    Q_OBJECT

public:
    explicit InputLines(int fd, QObject *parent = nullptr);

    void start();

Q_SIGNALS:
    void line(const QString &text);
    void finished();

private:
    void readSome();
    void emitLines();

    int m_fd;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_buffer;
    bool m_atEnd = false;
};

} // namespace tolvane::cli
