#pragma once

#include <QObject>

namespace tolvane::cli {

// SIGINT and SIGTERM, turned into a signal of the event loop: the handler only writes to a pipe, and
// the loop reads it, so the stop runs as ordinary code on the owner's thread.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void received(int signal);

private:
    void readPipe();
};

} // namespace tolvane::cli
