#include "app/QueuePanel.h"

#include "app/PercentBar.h"
#include "app/TransferQueue.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

namespace tolvane {

QueuePanel::QueuePanel(TransferQueue *queue, bool bar, QWidget *parent) : QWidget(parent), m_queue(queue)
{
    setObjectName(QStringLiteral("QueuePanel"));
    setAccessibleName(QStringLiteral("전송 대기열"));
    Table = new QTableView(this);
    Table->setObjectName(QStringLiteral("QueueTable"));
    Table->setAccessibleName(QStringLiteral("전송 목록"));
    Table->setModel(queue);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->setSelectionMode(QAbstractItemView::SingleSelection);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->verticalHeader()->hide();
    Table->verticalHeader()->setDefaultSectionSize(18);
    Table->horizontalHeader()->setFixedHeight(18);
    Table->horizontalHeader()->setSectionResizeMode(TransferQueue::NameColumn, QHeaderView::Stretch);
    Table->setColumnWidth(TransferQueue::SizeColumn, 90);
    Table->setColumnWidth(TransferQueue::StateColumn, 150);
    Table->setColumnWidth(TransferQueue::ProgressColumn, 50);
    Table->setGeometry(0, 0, 617, 76);

    TotalsLabel = new QLabel(this);
    TotalsLabel->setObjectName(QStringLiteral("QueueTotalsLabel"));
    const int row = 80;
    int left = 0;
    if (bar) {
        Bar = new PercentBar(this);
        Bar->setObjectName(QStringLiteral("QueueProgress"));
        Bar->setAccessibleName(QStringLiteral("전송 진행"));
        Bar->setGeometry(0, row + 4, 150, 15);
        left = 156;
    }
    TotalsLabel->setGeometry(left, row + 3, 380 - left, 17);
    CancelButton = new QPushButton(QStringLiteral("취소"), this);
    CancelButton->setObjectName(QStringLiteral("QueueCancelButton"));
    CancelButton->setToolTip(QStringLiteral("고른 항목 취소 (보내는 중이면 연결을 끊어 멈춥니다)"));
    CancelButton->setGeometry(384, row, 60, 24);
    CancelAllButton = new QPushButton(QStringLiteral("모두 취소"), this);
    CancelAllButton->setObjectName(QStringLiteral("QueueCancelAllButton"));
    CancelAllButton->setToolTip(QStringLiteral("대기 중인 항목을 모두 빼고 지금 전송도 멈춥니다"));
    CancelAllButton->setGeometry(448, row, 80, 24);
    ClearButton = new QPushButton(QStringLiteral("정리"), this);
    ClearButton->setObjectName(QStringLiteral("QueueClearButton"));
    ClearButton->setToolTip(QStringLiteral("끝난 항목을 목록에서 지웁니다"));
    ClearButton->setGeometry(532, row, 85, 24);
    setFixedSize(617, Height - 4);

    connect(CancelButton, &QPushButton::clicked, this, [this] {
        if (const quint64 id = chosen())
            Q_EMIT cancelRequested(id);
    });
    connect(CancelAllButton, &QPushButton::clicked, this, &QueuePanel::cancelAllRequested);
    connect(ClearButton, &QPushButton::clicked, this, [this] { m_queue->clearFinished(); });
    connect(queue, &TransferQueue::changed, this, [this] {
        // Whether it shows, at once; the totals (a pass over every row) once for all the changes of
        // one turn of the event loop, so a tree of many thousand items costs one pass per turn.
        if (const bool empty = m_queue->rowCount() == 0; empty != m_empty) {
            m_empty = empty;
            Q_EMIT emptyChanged(empty);
        }
        if (!m_updatePending) {
            m_updatePending = true;
            QTimer::singleShot(0, this, &QueuePanel::update);
        }
    });
    connect(Table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &QueuePanel::update);
    hide();
    update();
}

quint64 QueuePanel::chosen() const
{
    const QModelIndexList rows = Table->selectionModel()->selectedRows();
    return rows.isEmpty() ? 0 : m_queue->idAt(rows.first().row());
}

void QueuePanel::update()
{
    m_updatePending = false;
    const TransferQueue::Totals totals = m_queue->totals();
    TotalsLabel->setText(TransferQueue::totalsText(totals));
    const TransferQueue::Item *item = m_queue->find(chosen());
    CancelButton->setEnabled(item && !TransferQueue::isOver(item->state));
    Q_EMIT totalsChanged(totals);
}

} // namespace tolvane
