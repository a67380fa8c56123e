#pragma once

#include <QObject>

namespace tolvane {

// SIGTERM, SIGINT and SIGHUP end the program as closing its window does. The handler removes the logs'
// spill files at once, then writes to a pipe; the event loop reads it, and the close runs as ordinary
// code on the UI thread. A second signal while that close is under way ends the program at once.
class ExitSignals : public QObject
{
    Q_OBJECT

public:
    explicit ExitSignals(QObject *parent = nullptr);
    ~ExitSignals() override;

Q_SIGNALS:
    void received(int signal);

private:
    void readPipe();
};

} // namespace tolvane
