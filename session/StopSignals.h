#pragma once

#include <QObject>

#include <initializer_list>

namespace tolvane {

// Signals that ask the program to stop (SIGINT, SIGTERM, ...), turned into a signal of the event loop:
// the handler only writes to a pipe, and the loop reads it, so the stop runs as ordinary code on the
// owner's thread. One at a time in a process.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    // atOnce, if given, runs in the handler itself before anything else (async-signal-safe code only);
    // the signals then go back to their default, so a second one ends the program should the stop hang.
    explicit StopSignals(std::initializer_list<int> signals, void (*atOnce)() = nullptr,
                         QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void received(int signal);

private:
    void readPipe();
};

} // namespace tolvane
