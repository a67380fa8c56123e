#include "server/ServerConnection.h"

#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "server/LineHandler.h"
#include "server/Sender.h"

namespace tolvane {

namespace {

// Chat lines of one peer passed on together at most.
constexpr qsizetype MaxBatchBytes = 64 * 1024;
// A raw connection's bytes taken in one pass at most: its share before the others have theirs.
constexpr qsizetype MaxRawBatchBytes = 256 * 1024;

} // namespace

void ServerConnection::startWriting()
{
    // The sender keeps the peer, and so its socket, until it is done with its queue.
    sender->add(outbox, shared_from_this());
}

void ServerConnection::finishWriting()
{
    sender->finish(outbox);
}

void ServerConnection::abort()
{
    connection.Disconnect();
    sender->remove(outbox, QString::fromLatin1(errors::ConnectionClosedGracefully));
}

bool ServerConnection::end(Ending how)
{
    switch (how) {
    case Ending::NeverListed:
        connection.Disconnect();
        m_state = State::Closed;
        return true;
    case Ending::InputOver:
    case Ending::ReadingFailed:
        m_state = State::Draining;
        // What is queued for a peer whose input is over still goes, unless the connection was closed.
        if (how == Ending::InputOver && connection.isOpen())
            finishWriting();
        else
            abort();
        break;
    case Ending::WritingDropped:
        abort(); // its reading side ends too
        break;
    case Ending::WritingClosed:
        break;
    }
    if (m_sidesOpen.fetch_sub(1) != 1)
        return false;
    // Both sides are done. The socket closes when the last thread lets the peer go.
    m_state = State::Closed;
    return true;
}

ServerConnection::Pass ServerConnection::readLines(PassSink &sink)
{
    if (!connection.isOpen())
        return Pass::Failed; // dropped or stopped: what it still had buffered goes nowhere
    // The socket is read only when no whole line is waiting (or, for a transfer's command, not all the
    // lines after it), and never past the peer's end: every line that came before the end is handled
    // before the end is.
    const bool waiting =
        headLines > 0 ? !connection.hasBufferedLines(headLines) : !connection.hasBufferedLine();
    if (!inputEnded && waiting) {
        for (;;) {
            qsizetype count = 0;
            const Connection::Input input = connection.receiveAvailable(&count);
            if (input == Connection::Input::Failed)
                return Pass::Failed;
            if (input == Connection::Input::End) {
                inputEnded = true;
                break;
            }
            if (input == Connection::Input::Nothing || count < Connection::ChunkSize ||
                connection.bufferedBytes() >= MaxBatchBytes)
                break;
        }
    }
    if (headLines > 0) {
        if (connection.hasBufferedLines(headLines)) {
            headLines = 0;
            return Pass::Transfer;
        }
        return inputEnded ? Pass::Failed : Pass::Wait;
    }
    // The lines that have come are handled together: one hand-over to the sender for the lot, and one
    // raise. With a line sink they are logged together too.
    QByteArray batch;
    std::vector<QByteArray> shown;
    const auto logShown = [&] {
        if (!shown.empty()) {
            sink.show(*this, shown);
            shown.clear();
        }
    };
    Pass outcome = Pass::Wait;
    bool raised = false;
    QByteArray line;
    for (;;) {
        const LineBuffer::Result taken = connection.nextBufferedLine(line);
        if (taken == LineBuffer::Result::TooLong) {
            outcome = Pass::Failed; // a peer that breaks the framing is closed
            break;
        }
        if (taken == LineBuffer::Result::NeedMore) {
            outcome = inputEnded ? Pass::InputEnded : Pass::Wait;
            break;
        }
        if (!raised) {
            sink.raise();
            raised = true;
        }
        counters.addIn(0, 1);
        shown.push_back(line);
        const LineHandler::Meaning meaning =
            LineHandler::meaning(addressBytes, line, connection.speaksExtension());
        if (meaning == LineHandler::Meaning::Upload || meaning == LineHandler::Meaning::Request ||
            meaning == LineHandler::Meaning::Fetch || meaning == LineHandler::Meaning::Folder ||
            meaning == LineHandler::Meaning::FolderRequest || meaning == LineHandler::Meaning::FolderFetch) {
            transferCommand = line;
            // The lines after the command are waited for here, not on a thread of the transfer's: an
            // upload's name and size, a request's name (and offer), a fetch's number and offer, a
            // folder's name and time.
            const int head =
                meaning == LineHandler::Meaning::FolderRequest || meaning == LineHandler::Meaning::FolderFetch
                    ? 1
                : meaning == LineHandler::Meaning::Request ? (connection.speaksExtension() ? 2 : 1)
                                                           : 2;
            if (connection.hasBufferedLines(head)) {
                outcome = Pass::Transfer;
            } else if (inputEnded) {
                outcome = Pass::Failed;
            } else {
                headLines = head;
                headDeadline = std::chrono::steady_clock::now() + baseWaitLimit;
                sink.waitForHead(*this);
                outcome = Pass::Wait;
            }
            break;
        }
        if (meaning == LineHandler::Meaning::TooLongToRelay) {
            logShown();
            sink.log(logtext::tooLongToRelay(addressBytes.size() + line.size()));
        } else {
            batch += addressBytes;
            batch += line;
            batch += "\r\n";
        }
        // A busy peer has its share, then the others have theirs.
        if (batch.size() >= MaxBatchBytes) {
            outcome = connection.hasBufferedLine() || inputEnded ? Pass::Again : Pass::Wait;
            break;
        }
    }
    logShown();
    if (!batch.isEmpty())
        sink.relay(*this, batch);
    return outcome;
}

ServerConnection::Pass ServerConnection::readBytes(PassSink &sink)
{
    if (!connection.isOpen())
        return Pass::Failed;
    bool full = false;
    for (;;) {
        qsizetype count = 0;
        const Connection::Input input = connection.receiveAvailable(&count);
        if (input == Connection::Input::Failed)
            return Pass::Failed;
        if (input == Connection::Input::End) {
            inputEnded = true;
            break;
        }
        if (input == Connection::Input::Nothing || count < Connection::ChunkSize)
            break;
        if (connection.bufferedBytes() >= MaxRawBatchBytes) {
            full = true; // a busy peer has its share, then the others have theirs
            break;
        }
    }
    const QByteArray bytes = connection.takeBuffered();
    if (!bytes.isEmpty()) {
        sink.raise();
        counters.addIn(0, 1);
        sink.received(*this, bytes);
        if (sink.relaysBytes())
            sink.relay(*this, bytes);
    }
    if (inputEnded)
        return Pass::InputEnded;
    return full ? Pass::Again : Pass::Wait;
}

} // namespace tolvane
