#include "app/MemoLog.h"

#include <QPlainTextEdit>

namespace tolvane {

void appendLine(QPlainTextEdit *memo, const QString &text)
{
    if (MemoFeed *feed = MemoFeed::of(memo))
        feed->flush();
    memo->appendPlainText(text);
}

MemoFeed::MemoFeed(QPlainTextEdit *memo) : QObject(memo), m_memo(memo)
{
    m_turn.setSingleShot(true);
    m_turn.setInterval(TurnInterval);
    connect(&m_turn, &QTimer::timeout, this, [this] {
        addSome(MaxLinesPerTurn);
        if (!m_waiting.isEmpty())
            m_turn.start();
    });
}

void MemoFeed::add(const QString &line)
{
    m_waiting.append(line);
    if (!m_turn.isActive())
        m_turn.start();
}

void MemoFeed::flush()
{
    m_turn.stop();
    addSome(m_waiting.size());
}

MemoFeed *MemoFeed::of(QPlainTextEdit *memo)
{
    return memo->findChild<MemoFeed *>(QString(), Qt::FindDirectChildrenOnly);
}

void MemoFeed::addSome(qsizetype count)
{
    count = std::min(count, m_waiting.size());
    if (count == 0)
        return;
    // A line holds no line break (the framing splits at LF), so the joined text makes exactly these
    // lines, as many single appends would.
    const QString text = m_waiting.size() == count ? m_waiting.join(QLatin1Char('\n'))
                                                   : QStringList(m_waiting.mid(0, count)).join(QLatin1Char('\n'));
    m_waiting.remove(0, count);
    m_memo->appendPlainText(text);
}

} // namespace tolvane
