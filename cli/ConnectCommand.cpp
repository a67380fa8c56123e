#include "cli/ConnectCommand.h"

#include "cli/HostPort.h"
#include "cli/InputLines.h"
#include "cli/LinePrinter.h"
#include "cli/Usage.h"
#include "client/TcpClient.h"
#include "protocol/Extension.h"
#include "protocol/LogText.h"
#include "session/StatusText.h"
#include "session/StopSignals.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "session/ClientSession.h"
#include "tls/TlsConnector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace tolvane::cli {

namespace {

// How often a delivery under way is checked for a stall.
constexpr int StallCheckMs = 250;

} // namespace

ConnectCommand::ConnectCommand(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_printer(new LinePrinter(stdout, this)),
      m_client(new TcpClient(this)),
      m_session(std::make_unique<ClientSession>(*m_client)), m_input(new InputLines(STDIN_FILENO, this)),
      m_answerTimer(new QTimer(this)), m_stallTimer(new QTimer(this))
{
    m_printer->setTimestamps(m_settings.timestamps);
    m_client->setDownPath(m_settings.downPath);
    m_client->setTimeLimit(std::chrono::seconds(m_settings.timeoutSeconds));
    if (m_settings.tls) {
        m_session->trust().setExpectedFingerprint(m_settings.fingerprint);
        m_session->trust().setTrustNew(m_settings.trustNew);
        m_session->trust().setExtension(!m_settings.plainProtocol);
        m_session->setEncrypted(true);
    }
    // The client's signals come from this thread's event loop, in the order things happened.
    connect(m_client, &TcpClient::connected, this, &ConnectCommand::onConnected);
    connect(m_client, &TcpClient::connectFailed, this, [this](const QString &e) {
        fail(QStringLiteral("cannot connect to %1: %2")
                 .arg(hostPortText(m_settings.host, m_settings.port), oneLine(e)));
    });
    connect(m_client, &TcpClient::disconnected, this,
            [this] { m_printer->print(statustext::disconnected()); });
    connect(m_client, &TcpClient::statusChanged, this, [this](TcpClient::Status status) {
        if (status == TcpClient::Status::Disconnected && !m_leaving)
            onClosedByServer();
    });
    connect(m_client, &TcpClient::lineReceived, this, &ConnectCommand::lineReceived);
    connect(m_client, &TcpClient::messageLogged, this,
            [this](const QString &line) { m_printer->print(visibleLine(line)); });
    connect(m_client, &TcpClient::deliveryStarted, this, [this] {
        m_delivering = true;
        if (m_job && m_job->kind == Job::Get) {
            // The answer has begun: from now on only a stall ends the wait.
            m_answerTimer->stop();
            m_lastReceived = -1;
            checkStall();
            m_stallTimer->start();
        }
    });
    connect(m_client, &TcpClient::deliveryFinished, this, &ConnectCommand::deliveryFinished);
    connect(m_client, &TcpClient::timedOut, this, &ConnectCommand::timedOut);
    connect(m_client, &TcpClient::workBegin, this,
            [this](WorkMode mode, qint64 max) { m_tally.begin(mode, max); });
    connect(m_client, &TcpClient::work, this, [this](WorkMode, qint64 count) { m_tally.work(count); });
    connect(m_client, &TcpClient::workLeftMachine, this,
            [this](qint64 count) { m_tally.leftMachine(count); });
    connect(m_client, &TcpClient::workEnd, this, [this](WorkMode) {
        if (const QString line = m_tally.end(); !line.isEmpty())
            m_printer->print(line);
    });
    connect(m_client, &TcpClient::uploadFinished, this, [this](const QString &e) {
        if (!m_job || m_job->kind != Job::Send)
            return;
        if (e.isEmpty())
            jobDone();
        else
            fail(QStringLiteral("upload of %1 cut off: %2").arg(m_job->argument, oneLine(e)));
    });

    connect(m_input, &InputLines::line, this, &ConnectCommand::chatLine);
    connect(m_input, &InputLines::finished, this, &ConnectCommand::inputEnded);

    m_answerTimer->setSingleShot(true);
    m_answerTimer->setInterval(m_settings.timeoutSeconds * 1000);
    connect(m_answerTimer, &QTimer::timeout, this, [this] {
        if (m_job && m_job->kind == Job::Get && !m_delivering)
            fail(QStringLiteral("no answer from the server to the request for %1 in %2 s")
                     .arg(m_job->argument)
                     .arg(m_settings.timeoutSeconds));
    });
    m_stallTimer->setInterval(StallCheckMs);
    connect(m_stallTimer, &QTimer::timeout, this, &ConnectCommand::checkStall);

    auto *stopSignals = new StopSignals({SIGINT, SIGTERM}, nullptr, this);
    connect(stopSignals, &StopSignals::received, this, &ConnectCommand::interrupted);
}

ConnectCommand::~ConnectCommand()
{
    m_client->disconnect(this);
}

int ConnectCommand::exec()
{
    // Every file is checked before anything goes to the server.
    for (const Job &job : m_settings.jobs) {
        if (job.kind != Job::Send)
            continue;
        const QFileInfo info(job.argument);
        if (!info.isFile()) {
            fail(noSuchFile(job.argument));
            return exitcode::Failed;
        }
        try {
            // Beyond 2 GiB only to a Tolvane over TLS: that is known once connected.
            const bool mayBeTolvane = m_settings.tls && !m_settings.plainProtocol;
            wire::checkSendable(job.argument, info.size(), mayBeTolvane ? extension::MaxBodySize : wire::MaxBodySize);
        } catch (const std::exception &e) {
            fail(QStringLiteral("cannot send %1: %2")
                     .arg(visibleLine(job.argument), oneLine(QString::fromUtf8(e.what()))));
            return exitcode::Failed;
        }
    }
    m_client->connectToHost(m_settings.host, m_settings.port);
    return QCoreApplication::exec();
}

void ConnectCommand::onConnected()
{
    m_printer->print(statustext::connected());
    if (m_client->isEncrypted())
        m_printer->print(statustext::protocolOf(m_client->speaksExtension()));
    if (m_settings.jobs.empty())
        m_input->start();
    else
        nextJob();
}

void ConnectCommand::nextJob()
{
    if (m_leaving)
        return;
    if (m_nextJob == m_settings.jobs.size()) {
        m_job = nullptr;
        finishJobs();
        return;
    }
    m_job = &m_settings.jobs[m_nextJob++];
    if (m_job->kind == Job::Get) {
        m_client->requestFile(m_job->argument);
        m_answerTimer->start();
        return;
    }
    try {
        if (!m_client->upload(m_job->argument))
            fail(noSuchFile(m_job->argument));
    } catch (const std::exception &e) {
        fail(oneLine(QString::fromLocal8Bit(e.what())));
    }
}

void ConnectCommand::jobDone()
{
    m_job = nullptr;
    nextJob();
}

void ConnectCommand::finishJobs()
{
    // A close while the server still reads what came last would reset it: the server hears the end of
    // input first, and closes once it has taken everything; should it not, leave anyway after a while.
    m_finishing = true;
    m_client->shutdownSending();
    QTimer::singleShot(AnswerWaitMs, this, [this] { leave(exitcode::Ok); });
}

void ConnectCommand::deliveryFinished(const QString &name, bool stored)
{
    m_delivering = false;
    if (!m_job || m_job->kind != Job::Get)
        return;
    m_stallTimer->stop();
    // Another file (a push, say) is no answer to the request: its own still has the time to come.
    if (namePart(name) != namePart(m_job->argument)) {
        m_answerTimer->start();
        return;
    }
    if (stored)
        jobDone();
    else
        fail(QStringLiteral("delivery of %1 failed: it was not stored whole and checked under its name")
                 .arg(visibleLine(m_job->argument)));
}

void ConnectCommand::timedOut(const QString &line)
{
    const QString what = visibleLine(line);
    if (m_job && m_job->kind == Job::Send)
        fail(QStringLiteral("upload of %1 cut off: %2").arg(visibleLine(m_job->argument), what));
    else if (m_job)
        fail(QStringLiteral("request for %1 given up: %2").arg(visibleLine(m_job->argument), what));
    else
        fail(what);
}

void ConnectCommand::checkStall()
{
    const qint64 received = m_client->bytesReceived();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (received != m_lastReceived) {
        m_lastReceived = received;
        m_stallSince = now;
    } else if (m_job && now - m_stallSince >= qint64(m_settings.timeoutSeconds) * 1000) {
        fail(QStringLiteral("delivery of %1 stalled: nothing came for %2 s")
                 .arg(m_job->argument)
                 .arg(m_settings.timeoutSeconds));
    }
}

void ConnectCommand::interrupted(int signal)
{
    // As a shell reports a command ended by the signal; a file being received is kept as NAME.part.
    leave(exitcode::Interrupted + signal);
}

void ConnectCommand::onClosedByServer()
{
    if (m_finishing) {
        m_printer->print(statustext::disconnected());
        leave(exitcode::Ok);
    } else if (m_job && m_job->kind == Job::Get)
        fail(m_delivering ? QStringLiteral("delivery of %1 cut off: the server closed the connection").arg(m_job->argument)
                          : QStringLiteral("the server refused the request for %1: it closed the connection")
                                .arg(m_job->argument));
    else if (m_job)
        fail(QStringLiteral("upload of %1 cut off: the server closed the connection").arg(m_job->argument));
    else if (m_settings.jobs.empty() && m_inputEnded)
        leave(exitcode::Ok);
    else
        fail(QStringLiteral("the server closed the connection"));
}

void ConnectCommand::chatLine(const QString &message)
{
    if (m_leaving || !m_client->isConnected())
        return;
    const QString line = wire::chatLine(m_settings.name, message);
    if (const QString fault = chatLineFaultText(line); !fault.isEmpty()) {
        m_printer->flush();
        std::fprintf(stderr, "%s: %s\n", qPrintable(programName()), fault.toLocal8Bit().constData());
        return;
    }
    m_client->sendChat(line);
    m_unanswered.push_back(wire::decode(wire::encode(line)));
}

void ConnectCommand::inputEnded()
{
    m_inputEnded = true;
    if (m_unanswered.empty())
        leave(exitcode::Ok);
    else
        QTimer::singleShot(AnswerWaitMs, this, [this] { leave(exitcode::Ok); });
}

void ConnectCommand::lineReceived(const QString &text)
{
    m_printer->print(visibleLine(text));
    // The server sends a chat line back with the sender's address in front.
    if (!m_unanswered.empty() && text.endsWith(m_unanswered.front())) {
        m_unanswered.pop_front();
        if (m_inputEnded && m_unanswered.empty())
            leave(exitcode::Ok);
    }
}

void ConnectCommand::leave(int status)
{
    if (m_leaving)
        return;
    m_leaving = true;
    m_answerTimer->stop();
    m_stallTimer->stop();
    m_client->disconnectFromHost();
    // The client's threads have ended; what they logged on the way out (a cut file kept) is shown.
    QCoreApplication::sendPostedEvents(m_client, QEvent::MetaCall);
    m_printer->flush();
    QCoreApplication::exit(status);
}

void ConnectCommand::fail(const QString &reason)
{
    // One reason only: the first that was found.
    if (m_leaving)
        return;
    m_printer->flush();
    std::fprintf(stderr, "%s: %s\n", qPrintable(programName()), reason.toLocal8Bit().constData());
    std::fflush(stderr);
    leave(exitcode::Failed);
}

} // namespace tolvane::cli
