#pragma once

#include "app/LogView.h"
#include "session/StatusText.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>

// A port nobody listens on, on either family, below the range the system takes the local ports of
// outgoing connections from: other programs' connections can't take it between this probe and the
// server's start.
inline quint16 serverPort()
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        QTcpServer probe;
        const auto port = quint16(QRandomGenerator::global()->bounded(20000, 32000));
        if (probe.listen(QHostAddress::Any, port))
            return port;
    }
    qFatal("no free port");
}

// What a log shows, a line each; without the one that says discovery is off, which the tests (run with
// no daemon) see whenever its absence is known, among the other lines.
inline QStringList linesOf(const tolvane::LogView *memo)
{
    const QString text = memo->toPlainText();
    QStringList lines = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    lines.removeIf([](const QString &line) {
        return line.startsWith(tolvane::statustext::findOff(QString())) ||
               line.startsWith(tolvane::statustext::announceOff(QString()));
    });
    return lines;
}
