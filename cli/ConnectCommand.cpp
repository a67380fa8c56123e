#include "cli/ConnectCommand.h"

#include "cli/Handoff.h"
#include "cli/HostPort.h"
#include "cli/InputLines.h"
#include "cli/LinePrinter.h"
#include "cli/RawRepeats.h"
#include "cli/RawTraffic.h"
#include "cli/SendersCommand.h"
#include "cli/Usage.h"
#include "client/TcpClient.h"
#include "protocol/Extension.h"
#include "protocol/LogText.h"
#include "protocol/TextFormat.h"
#include "protocol/TreeText.h"
#include "protocol/WireText.h"
#include "raw/Sending.h"
#include "session/ClientSession.h"
#include "session/StatusText.h"
#include "session/StopSignals.h"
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
// Raw mode: the most bytes handed to the writer and not yet written before standard input waits, and
// how often it looks whether it may go on.
constexpr qint64 MaxUnwritten = 4 << 20;
constexpr int DrainCheckMs = 5;

} // namespace

ConnectCommand::ConnectCommand(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)),
      // In raw mode standard output carries the traffic alone.
      m_printer(new LinePrinter(m_settings.raw.on ? stderr : stdout, this)), m_client(new TcpClient(this)),
      m_session(std::make_unique<ClientSession>(*m_client)), m_input(new InputLines(STDIN_FILENO, this)),
      m_answerTimer(new QTimer(this)), m_stallTimer(new QTimer(this))
{
    m_printer->setTimestamps(m_settings.timestamps);
    m_client->setDownPath(m_settings.downPath);
    m_client->setTimeLimit(std::chrono::seconds(m_settings.timeoutSeconds));
    if (m_settings.tls) {
        m_session->trust().setExpectedFingerprint(m_settings.fingerprint);
        m_session->trust().setTrustNew(m_settings.trustNew);
        m_session->trust().setExtension(!m_settings.plainProtocol && !m_settings.raw.on);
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
    connect(m_client, &TcpClient::itemEnded, this,
            [this](const QString &, qint64, extension::ItemOutcome outcome, const QString &) {
                if (outcome == extension::ItemOutcome::Failed)
                    ++m_itemsFailed;
            });
    connect(m_client, &TcpClient::folderFinished, this, [this](const QString &, const QString &e) {
        if (m_job && m_job->kind == Job::GetFolder)
            folderJobEnded(e);
    });
    connect(m_client, &TcpClient::uploadFinished, this, [this](const QString &e) {
        if (m_job && m_job->kind == Job::SendFolder) {
            folderJobEnded(e);
            return;
        }
        if (!m_job || m_job->kind != Job::Send)
            return;
        if (e.isEmpty())
            jobDone();
        else
            fail(QStringLiteral("upload of %1 cut off: %2").arg(m_job->argument, oneLine(e)));
    });

    if (m_settings.raw.on) {
        m_client->setRaw(true);
        m_handoff = new Handoff(this);
        m_traffic = std::make_unique<RawTraffic>(m_settings.raw);
        m_lines = std::make_unique<RawLines>(m_settings.raw);
        m_input->setRaw(true, m_settings.raw.escapes ? RawLines::MaxEscapedLine : InputLines::MaxPiece);
        m_input->setPassThrough(m_settings.raw.passesInputThrough());
        connect(m_input, &InputLines::rawLine, this, &ConnectCommand::rawLine);
        connect(m_input, &InputLines::finished, this, &ConnectCommand::rawInputEnded);
        if (m_settings.raw.repeating) {
            m_repeats = std::make_unique<RawRepeats>(
                m_traffic->scheduler(), *m_handoff, m_settings.raw.repeatTimes, m_settings.raw.intervalMs,
                [this](const QByteArray &bytes) { sendRawBytes(bytes, traffic::Origin::Typed); });
            connect(m_repeats.get(), &RawRepeats::finished, this, [this] {
                if (m_inputEnded)
                    rawSent();
            });
        }
        m_drainTimer = new QTimer(this);
        m_drainTimer->setInterval(DrainCheckMs);
        connect(m_drainTimer, &QTimer::timeout, this, [this] {
            if (m_handedOut - m_client->counts().bytesOut > MaxUnwritten / 4 && m_client->isConnected())
                return;
            m_drainTimer->stop();
            m_inputPaused = false;
            m_input->setPaused(false);
        });
        m_quietTimer = new QTimer(this);
        m_quietTimer->setInterval(StallCheckMs);
        connect(m_quietTimer, &QTimer::timeout, this, &ConnectCommand::checkQuiet);
    } else {
        connect(m_input, &InputLines::line, this, &ConnectCommand::chatLine);
        connect(m_input, &InputLines::finished, this, &ConnectCommand::inputEnded);
    }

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
    m_sequence.reset();
    m_repeats.reset();
    if (m_traffic)
        m_traffic->release();
    // The client's threads end before the traffic they tell of: a close found by its reader leaves
    // them to the client's end.
    m_session.reset();
    delete m_client;
    m_traffic.reset();
}

int ConnectCommand::exec()
{
    // Every file and folder is checked before anything goes to the server. A folder goes only between
    // two Tolvanes over TLS: without --tls, with --plain-protocol or --raw it is refused here; to a
    // server that turns out to be plain, once connected, by the client before a byte of it goes.
    const bool mayBeTolvane = m_settings.tls && !m_settings.plainProtocol && !m_traffic;
    for (Job &job : m_settings.jobs) {
        if (job.kind == Job::GetFolder && !mayBeTolvane) {
            fail(QStringLiteral("cannot get the folder %1: %2")
                     .arg(visibleLine(job.argument), treetext::plainPeer()));
            return exitcode::Failed;
        }
        if (job.kind != Job::Send)
            continue;
        const QFileInfo info(job.argument);
        if (info.isDir()) {
            if (!mayBeTolvane) {
                fail(QStringLiteral("cannot send %1: %2")
                         .arg(visibleLine(job.argument), treetext::plainPeer()));
                return exitcode::Failed;
            }
            job.kind = Job::SendFolder;
            continue;
        }
        if (!info.isFile()) {
            fail(noSuchFile(job.argument));
            return exitcode::Failed;
        }
        try {
            // In raw mode a file's bytes go alone, of any size.
            if (m_traffic)
                continue;
            // Beyond 2 GiB only to a Tolvane over TLS: that is known once connected.
            wire::checkSendable(job.argument, info.size(),
                                mayBeTolvane ? extension::MaxBodySize : wire::MaxBodySize);
        } catch (const std::exception &e) {
            fail(QStringLiteral("cannot send %1: %2")
                     .arg(visibleLine(job.argument), oneLine(QString::fromUtf8(e.what()))));
            return exitcode::Failed;
        }
    }
    if (m_traffic) {
        QString why;
        // The rules' answers come on the client's threads or the scheduler's; the client is sent to here.
        const bool started = m_traffic->start(
            [this](quint64, const QByteArray &answer) {
                m_handoff->post([this, answer = QByteArray(answer.constData(), answer.size())] {
                    sendRawBytes(answer, traffic::Origin::Rule);
                });
                return true;
            },
            &why);
        if (!started) {
            fail(why);
            return exitcode::Failed;
        }
        m_traffic->setStreamHooks(
            [this](const traffic::Stream &) { m_handoff->post([this] { rawStart(RawStep::Opened); }); }, {});
        m_client->setTrafficSink(m_traffic->sink());
    }
    m_client->connectToHost(m_settings.host, m_settings.port);
    return QCoreApplication::exec();
}

void ConnectCommand::onConnected()
{
    m_printer->print(statustext::connected());
    if (m_client->isEncrypted() && !m_traffic) {
        m_printer->print(statustext::protocolOf(m_client->speaksExtension()));
        // The key this side shows to a server of two Tolvanes: its operator adds it to take only known
        // senders.
        if (const QString own = m_session->identityFingerprint();
            m_client->speaksExtension() && !own.isEmpty())
            m_printer->print(ownFingerprintLine(own));
    }
    if (m_traffic)
        rawStart(RawStep::Connected);
    else if (!m_settings.jobs.empty())
        nextJob();
    else
        m_input->start();
}

void ConnectCommand::rawStart(RawStep step)
{
    // Nothing goes before the traffic knows the stream (its capture, its dump), whichever the client
    // tells first.
    m_rawSteps |= int(step);
    if (m_rawSteps != (int(RawStep::Connected) | int(RawStep::Opened)) || m_leaving)
        return;
    m_rawSteps = -1;
    if (!m_settings.jobs.empty())
        nextJob();
    else
        startRawInput();
}

void ConnectCommand::startRawInput()
{
    // What the files took counts as handed over.
    m_handedOut = m_client->counts().bytesOut;
    if (!m_settings.raw.messages.empty()) {
        // The messages first, each after its delay; then standard input.
        std::vector<std::pair<QByteArray, int>> items;
        for (const raw::SavedMessage &message : m_settings.raw.messages)
            items.emplace_back(raw::bytesOf(message, m_settings.raw.encoding).bytes, message.delayMs);
        m_sequence = std::make_unique<raw::Sending>(
            m_traffic->scheduler(),
            [this](const QByteArray &bytes) {
                m_handoff->post([this, bytes = QByteArray(bytes.constData(), bytes.size())] {
                    sendRawBytes(bytes, traffic::Origin::Typed);
                });
                return true;
            },
            [](int, int) {}, [this](bool) { m_handoff->post([this] { m_input->start(); }); });
        m_sequence->sequence(std::move(items));
    } else {
        m_input->start();
    }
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
    m_itemsFailed = 0;
    if (m_job->kind == Job::GetFolder) {
        try {
            // The engine bounds the wait for the tree's beginning and then for each of its pieces.
            m_client->requestFolder(m_job->argument);
        } catch (const std::exception &e) {
            fail(QStringLiteral("cannot get the folder %1: %2")
                     .arg(visibleLine(m_job->argument), oneLine(QString::fromUtf8(e.what()))));
        }
        return;
    }
    if (m_job->kind == Job::SendFolder) {
        try {
            if (!m_client->uploadFolder(m_job->argument))
                fail(noSuchFile(m_job->argument));
        } catch (const std::exception &e) {
            // A server that speaks only the plain protocol: refused before a byte of the folder goes.
            fail(QStringLiteral("cannot send %1: %2")
                     .arg(visibleLine(m_job->argument), oneLine(QString::fromUtf8(e.what()))));
        }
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
    // Cleared first, so no finished job stays current if nextJob() returns early.
    m_job = nullptr;
    nextJob();
}

void ConnectCommand::finishJobs()
{
    // In raw mode the files go first, then the messages and standard input.
    if (m_traffic) {
        startRawInput();
        return;
    }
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

void ConnectCommand::folderJobEnded(const QString &error)
{
    const bool sending = m_job->kind == Job::SendFolder;
    if (error.isEmpty() && m_itemsFailed == 0) {
        jobDone();
        return;
    }
    const QString why =
        !error.isEmpty() ? oneLine(error) : QStringLiteral("%1 item(s) failed").arg(m_itemsFailed);
    fail(QStringLiteral("%1 %2 did not arrive whole: %3")
             .arg(sending ? QStringLiteral("the folder") : QStringLiteral("the requested folder"),
                  visibleLine(m_job->argument), why));
}

void ConnectCommand::timedOut(const QString &line)
{
    const QString what = visibleLine(line);
    if (m_job && (m_job->kind == Job::Send || m_job->kind == Job::SendFolder))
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
    // Any change in the count restarts the wait. With a timeout of 30 s and the last change seen
    // at 10 s, the first check at or after 40 s gives up.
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
    if (m_traffic && !m_job) {
        // As nc: the server's close ends it, whatever was still to be typed.
        m_printer->print(statustext::disconnected());
        leave(exitcode::Ok);
    } else if (m_finishing) {
        m_printer->print(statustext::disconnected());
        leave(exitcode::Ok);
    } else if (m_job && m_job->kind == Job::Get)
        fail(m_delivering ? QStringLiteral("delivery of %1 cut off: the server closed the connection")
                                .arg(m_job->argument)
                          : QStringLiteral("the server refused the request for %1: it closed the connection")
                                .arg(m_job->argument));
    else if (m_job && m_job->kind == Job::GetFolder)
        fail(QStringLiteral("the requested folder %1 did not arrive whole: the server closed the connection")
                 .arg(visibleLine(m_job->argument)));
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
    // Lines sent but not yet returned get up to AnswerWaitMs to arrive; lineReceived() leaves
    // sooner when the last one is in.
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
        // Compared by ending and against the oldest line alone, so answers are ticked off in the
        // order sent.
        m_unanswered.pop_front();
        if (m_inputEnded && m_unanswered.empty())
            leave(exitcode::Ok);
    }
}

void ConnectCommand::rawLine(const QByteArray &line, bool whole)
{
    if (m_leaving || !m_client->isConnected())
        return;
    const raw::Parsed parsed = m_lines->bytes(line, whole);
    if (!parsed.ok) {
        // Nothing of a malformed line goes; the lines after it do.
        m_printer->print(parsed.error);
        return;
    }
    if (parsed.bytes.isEmpty())
        return;
    if (m_repeats)
        m_repeats->add(parsed.bytes);
    else
        sendRawBytes(parsed.bytes, traffic::Origin::Typed);
}

void ConnectCommand::sendRawBytes(const QByteArray &bytes, traffic::Origin origin)
{
    if (m_leaving || m_finishing || !m_client->isConnected())
        return;
    // The writer's thread gets bytes of its own: none of their copies stays here, so no count of
    // references is shared between threads (Qt's own, not built for a race checker, would look racy).
    m_client->sendBytes(QByteArray(bytes.constData(), bytes.size()), origin);
    m_handedOut += bytes.size();
    // Standard input waits while much of it is still to be written: its size never sets the memory.
    if (!m_inputPaused && m_handedOut - m_client->counts().bytesOut > MaxUnwritten) {
        m_inputPaused = true;
        m_input->setPaused(true);
        m_drainTimer->start();
    }
}

void ConnectCommand::rawInputEnded()
{
    m_inputEnded = true;
    if (m_repeats && !m_repeats->isDone())
        m_repeats->inputEnded();
    else
        rawSent();
}

void ConnectCommand::rawSent()
{
    if (m_leaving || m_finishing)
        return;
    // As nc -N: the server sees the end of input once it has everything, and its close ends Marlet;
    // should it stay open and say nothing for the time limit, Marlet leaves all the same.
    m_finishing = true;
    m_client->shutdownSending();
    m_quietBytes = -1;
    checkQuiet();
    m_quietTimer->start();
}

void ConnectCommand::checkQuiet()
{
    const qint64 received = m_client->counts().bytesIn;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (received != m_quietBytes) {
        m_quietBytes = received;
        m_quietSince = now;
    } else if (now - m_quietSince >= qint64(m_settings.timeoutSeconds) * 1000) {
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
    if (m_quietTimer)
        m_quietTimer->stop();
    if (m_repeats)
        m_repeats->stop();
    m_sequence.reset();
    // What went each way, before the connection (and its counters) goes.
    const traffic::Counts counts = m_client->counts();
    if (m_traffic)
        m_traffic->release();
    m_client->disconnectFromHost();
    if (m_traffic)
        m_traffic->finish();

    // The client's threads have ended; what they logged on the way out (a cut file kept) is shown.
    QCoreApplication::sendPostedEvents(m_client, QEvent::MetaCall);
    m_printer->flush();
    if (m_settings.stats) {
        std::fprintf(
            stderr, "%s: %s\n", qPrintable(programName()),
            qPrintable(countsText(counts.bytesIn, counts.messagesIn, counts.bytesOut, counts.messagesOut)));
        std::fflush(stderr);
    }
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
    // Sets m_leaving, which silences any later failure.
    leave(exitcode::Failed);
}

} // namespace tolvane::cli
