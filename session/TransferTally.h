#pragma once

#include "protocol/Connection.h"
#include "session/TransferFigures.h"

#include <QElapsedTimer>
#include <QString>

namespace tolvane {

// One body transfer of the client as its progress signals tell it (TcpClient's workBegin, work,
// workLeftMachine, workEnd), in figures: the Client tab and `connect` both keep one and log the same line
// at its end. An upload counts what left this machine, not what the socket's buffers took at once.
class TransferTally
{
public:
    void begin(WorkMode mode, qint64 max);
    void work(qint64 count);
    void leftMachine(qint64 count) { m_leftMachine = count; }
    // The status log's line for the transfer just ended ("받기 - 3,000,000바이트 · 0.3 s · 9.5 MB/s",
    // with " (중단)" when cut short); empty when none was under way.
    QString end();

    bool isRunning() const { return m_clock.isValid(); }
    const TransferFigures &figures() const { return m_figures; }

private:
    TransferFigures m_figures;
    QElapsedTimer m_clock;
    qint64 m_max = 0;
    bool m_uploading = false;
    // Handed to the socket (or arrived) so far, and what of that has left this machine.
    qint64 m_handed = 0;
    qint64 m_leftMachine = 0;
};

} // namespace tolvane
