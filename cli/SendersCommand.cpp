/*
 * Carries out one action on the known senders (list, add or forget) and turns its outcome into an
 * exit status. Results go to standard output; a failure becomes a single line on standard error.
 * The two line builders keep the wording of a sender's fingerprint in one place.
 */
#include "cli/SendersCommand.h"

#include "cli/Usage.h"
#include "protocol/TextFormat.h"
#include "tls/KnownSenders.h"
#include "tls/TlsIdentity.h"

#include <cstdio>

namespace tolvane::cli {

namespace {

void printOut(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
}

int failure(const QString &text)
{
    // Lines already printed, such as the own fingerprint before a listing that throws, come out
    // ahead of the error.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", qPrintable(programName()), oneLine(text).toLocal8Bit().constData());
    return exitcode::Failed;
}

} // namespace

QString acceptSenderLine(const QString &peer, const QString &fingerprint)
{
    // One arg() call fills the three places in a single pass, so a "%2" inside peer stays as it
    // is.
    return QStringLiteral("%1: to accept this sender: %2 senders add %3 NAME")
        .arg(peer, programName(), fingerprint);
}

QString ownFingerprintLine(const QString &fingerprint)
{
    return QStringLiteral("this Tolvane: ") + fingerprint;
}

int SendersCommand::exec()
{
    tls::KnownSenders senders;
    try {
        switch (m_settings.action) {
        case Action::List: {
            // The key this side shows as a client, made once (under its lock) if it is not there yet.
            const tls::TlsIdentity own =
                tls::TlsIdentity::loadOrCreate(tls::dataFolder(), tls::TlsIdentity::Role::Client);
            printOut(ownFingerprintLine(own.fingerprint()));
            for (const tls::KnownSenders::Sender &sender : senders.list())
                printOut(sender.name.isEmpty()
                             ? sender.fingerprint
                             : sender.fingerprint + QLatin1Char(' ') + visibleLine(sender.name));
            break;
        }
        case Action::Add:
            senders.add(m_settings.fingerprint, m_settings.name);
            // Reached only if add() did not throw. With the name Bob the line reads "added
            // FINGERPRINT Bob (FILE)"; without one, the space before it goes too.
            printOut(QStringLiteral("added %1%2 (%3)")
                         .arg(m_settings.fingerprint,
                              m_settings.name.isEmpty() ? QString()
                                                        : QLatin1Char(' ') + visibleLine(m_settings.name),
                              senders.file()));
            break;
        case Action::Forget:
            // Zero entries removed counts as a failure, so a script can tell a mistyped
            // fingerprint from a forgotten one.
            if (senders.forget(m_settings.fingerprint) == 0)
                return failure(QStringLiteral("%1 is not in %2").arg(m_settings.fingerprint, senders.file()));
            printOut(QStringLiteral("forgot %1 (%2)").arg(m_settings.fingerprint, senders.file()));
            break;
        }
    } catch (const std::exception &e) {
        return failure(QString::fromUtf8(e.what()));
    }
    std::fflush(stdout);
    return exitcode::Ok;
}

} // namespace tolvane::cli
