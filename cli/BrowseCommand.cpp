#include "cli/BrowseCommand.h"

#include "cli/Usage.h"
#include "session/ServerFinder.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace tolvane::cli {

BrowseCommand::BrowseCommand(Settings settings, QObject *parent)
    : QObject(parent), m_settings(settings), m_finder(new ServerFinder(this))
{
}

int BrowseCommand::exec()
{
    connect(m_finder, &ServerFinder::settled, this, [this] {
        print();
        QCoreApplication::exit(exitcode::Ok);
    });
    connect(m_finder, &ServerFinder::off, this, [](bool noDaemon, const QString &reason) {
        const QString why = noDaemon ? QStringLiteral("no Avahi daemon is running") : reason;
        std::fprintf(stderr, "%s: discovery is off: %s\n", qPrintable(programName()),
                     why.toLocal8Bit().constData());
        QCoreApplication::exit(exitcode::Failed);
    });
    // What has come by then is all there is.
    QTimer::singleShot(m_settings.timeoutSeconds * 1000, this, [this] {
        print();
        QCoreApplication::exit(exitcode::Ok);
    });
    m_finder->start();
    return QCoreApplication::exec();
}

void BrowseCommand::print()
{
    // Each server's name as what it is: one line, no control or direction character raw.
    QByteArray out;
    if (m_settings.json) {
        out = discovery::browseJson(m_finder->servers());
    } else {
        for (const discovery::FoundServer &s : m_finder->servers())
            out += discovery::browseLine(s).toUtf8();
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
}

} // namespace tolvane::cli
