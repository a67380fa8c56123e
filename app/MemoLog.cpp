#include "app/MemoLog.h"

#include <QPlainTextEdit>

namespace tolvane {

void appendLine(QPlainTextEdit *memo, const QString &text)
{
    if (MemoFeed *feed = MemoFeed::of(memo))
        feed->flush();
    memo->appendPlainText(visibleLine(text));
}

MemoFeed::MemoFeed(QPlainTextEdit *memo) : QObject(memo), m_memo(memo), m_inbox(std::make_shared<Inbox>())
{
    m_inbox->feed = this;
    m_turn.setSingleShot(true);
    connect(&m_turn, &QTimer::timeout, this, &MemoFeed::takeTurn);
}

MemoFeed::~MemoFeed()
{
    // Held while an adding thread posts to this object, so none can post once this returns.
    std::lock_guard<std::mutex> lock(m_inbox->mutex);
    m_inbox->feed = nullptr;
}

void MemoFeed::add(const QString &line)
{
    add(*m_inbox, line);
}

std::function<void(const QString &)> MemoFeed::adder() const
{
    return [inbox = m_inbox](const QString &line) { add(*inbox, line); };
}

void MemoFeed::add(Inbox &inbox, const QString &line)
{
    std::lock_guard<std::mutex> lock(inbox.mutex);
    if (!inbox.feed)
        return;
    inbox.lines.append(line);
    if (inbox.turnComing)
        return;
    inbox.turnComing = true;
    MemoFeed *feed = inbox.feed;
    QMetaObject::invokeMethod(
        feed, [feed] { feed->scheduleTurn(); }, Qt::QueuedConnection);
}

void MemoFeed::flush()
{
    m_turn.stop();
    addSome(-1);
}

MemoFeed *MemoFeed::of(QPlainTextEdit *memo)
{
    return memo->findChild<MemoFeed *>(QString(), Qt::FindDirectChildrenOnly);
}

void MemoFeed::scheduleTurn()
{
    if (m_turn.isActive())
        return;
    const qint64 since = m_sinceTurn.isValid() ? m_sinceTurn.elapsed() : TurnInterval;
    m_turn.start(int(std::max<qint64>(0, TurnInterval - since)));
}

void MemoFeed::takeTurn()
{
    addSome(MaxLinesPerTurn);
}

void MemoFeed::addSome(qsizetype count)
{
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(m_inbox->mutex);
        if (count < 0 || count >= m_inbox->lines.size()) {
            lines.swap(m_inbox->lines);
            // The next line asks for a turn of its own. (A start already on its way finds nothing, or
            // lines that asked for it too.)
            m_inbox->turnComing = false;
        } else {
            lines = m_inbox->lines.mid(0, count);
            m_inbox->lines.remove(0, count);
            m_sinceTurn.start();
            scheduleTurn(); // the rest next turn; turnComing stays
        }
    }
    if (lines.isEmpty())
        return;
    m_sinceTurn.start();
    // Each line made visible holds no line break, so the joined text makes exactly these lines, as many
    // single appends would.
    for (QString &line : lines)
        line = visibleLine(line);
    m_memo->appendPlainText(lines.join(QLatin1Char('\n')));
}

} // namespace tolvane
