#include "app/SavedMessagesPanel.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tolvane {

namespace {

QString formName(raw::SavedMessage::Form form)
{
    return form == raw::SavedMessage::Form::Hex ? QStringLiteral("16진수") : QStringLiteral("텍스트");
}

// The form of one message; OK keeps it only when check finds nothing wrong.
std::optional<raw::SavedMessage> askMessage(QWidget *parent, const raw::SavedMessage &start,
                                            const std::function<QString(const raw::SavedMessage &)> &check)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("메시지"));
    auto *form = new QFormLayout(&dialog);
    auto *name = new QLineEdit(start.name, &dialog);
    auto *kind = new QComboBox(&dialog);
    kind->addItems({formName(raw::SavedMessage::Form::Text), formName(raw::SavedMessage::Form::Hex)});
    kind->setCurrentIndex(start.form == raw::SavedMessage::Form::Hex ? 1 : 0);
    auto *delay = new QSpinBox(&dialog);
    delay->setRange(0, 3600 * 1000);
    delay->setSuffix(QStringLiteral(" ms"));
    delay->setValue(start.delayMs);
    auto *content = new QLineEdit(start.content, &dialog);
    content->setMinimumWidth(360);
    auto *error = new QLabel(&dialog);
    error->setStyleSheet(QStringLiteral("color: #a00000"));
    form->addRow(QStringLiteral("이름"), name);
    form->addRow(QStringLiteral("형식"), kind);
    form->addRow(QStringLiteral("지연"), delay);
    form->addRow(QStringLiteral("내용"), content);
    form->addRow(error);
    name->setAccessibleName(QStringLiteral("이름"));
    kind->setAccessibleName(QStringLiteral("형식"));
    delay->setAccessibleName(QStringLiteral("지연"));
    content->setAccessibleName(QStringLiteral("내용"));
    auto *buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QStringLiteral("확인"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("취소"), QDialogButtonBox::RejectRole);
    form->addRow(buttons);
    raw::SavedMessage result;
    const auto read = [&] {
        result.name = name->text();
        result.form =
            kind->currentIndex() == 1 ? raw::SavedMessage::Form::Hex : raw::SavedMessage::Form::Text;
        result.delayMs = delay->value();
        result.content = content->text();
    };
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        read();
        const QString why = check ? check(result) : QString();
        error->setText(why);
        if (why.isEmpty())
            dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return result;
}

} // namespace

SavedMessagesPanel::SavedMessagesPanel(const QString &title, QWidget *parent)
    : QDialog(parent), editDialog(askMessage)
{
    setObjectName(QStringLiteral("SavedMessagesPanel"));
    setWindowTitle(title);
    setModal(false);
    resize(560, 340);
    auto *layout = new QVBoxLayout(this);

    List = new QTableWidget(0, 4, this);
    List->setObjectName(QStringLiteral("SavedMessagesList"));
    List->setAccessibleName(QStringLiteral("저장된 메시지"));
    List->setHorizontalHeaderLabels({QStringLiteral("이름"), QStringLiteral("형식"),
                                     QStringLiteral("지연 (ms)"), QStringLiteral("내용")});
    List->setSelectionBehavior(QAbstractItemView::SelectRows);
    List->setSelectionMode(QAbstractItemView::SingleSelection);
    List->setEditTriggers(QAbstractItemView::NoEditTriggers);
    List->horizontalHeader()->setStretchLastSection(true);
    List->verticalHeader()->setDefaultSectionSize(20);
    List->setToolTip(QStringLiteral("더블클릭: 보내기 · Ctrl+1..9: 1..9번째 보내기"));
    layout->addWidget(List);

    auto *edits = new QHBoxLayout;
    AddButton = new QPushButton(QStringLiteral("추가"), this);
    EditButton = new QPushButton(QStringLiteral("편집"), this);
    RemoveButton = new QPushButton(QStringLiteral("삭제"), this);
    SendButton = new QPushButton(QStringLiteral("보내기"), this);
    SequenceButton = new QPushButton(QStringLiteral("순서대로 보내기"), this);
    for (QPushButton *b : {AddButton, EditButton, RemoveButton, SendButton, SequenceButton})
        edits->addWidget(b);
    edits->addStretch();
    layout->addLayout(edits);

    auto *repeat = new QHBoxLayout;
    auto *intervalLabel = new QLabel(QStringLiteral("간격"), this);
    IntervalBox = new QSpinBox(this);
    IntervalBox->setRange(1, 3600 * 1000);
    IntervalBox->setValue(1000);
    IntervalBox->setSuffix(QStringLiteral(" ms"));
    intervalLabel->setBuddy(IntervalBox);
    IntervalBox->setAccessibleName(QStringLiteral("간격"));
    auto *timesLabel = new QLabel(QStringLiteral("횟수"), this);
    TimesBox = new QSpinBox(this);
    TimesBox->setRange(0, 1000000000);
    TimesBox->setValue(10);
    TimesBox->setSpecialValueText(QStringLiteral("멈출 때까지"));
    TimesBox->setToolTip(QStringLiteral("0: 멈출 때까지"));
    timesLabel->setBuddy(TimesBox);
    TimesBox->setAccessibleName(QStringLiteral("횟수"));
    RepeatButton = new QPushButton(QStringLiteral("반복"), this);
    StopButton = new QPushButton(QStringLiteral("정지"), this);
    StopButton->setEnabled(false);
    ProgressLabel = new QLabel(this);
    ProgressLabel->setObjectName(QStringLiteral("SendingProgress"));
    ProgressLabel->setAccessibleName(QStringLiteral("보낸 횟수"));
    for (QWidget *w : std::initializer_list<QWidget *>{intervalLabel, IntervalBox, timesLabel, TimesBox,
                                                       RepeatButton, StopButton, ProgressLabel})
        repeat->addWidget(w);
    repeat->addStretch();
    layout->addLayout(repeat);

    connect(AddButton, &QPushButton::clicked, this, &SavedMessagesPanel::add);
    connect(EditButton, &QPushButton::clicked, this, &SavedMessagesPanel::edit);
    connect(RemoveButton, &QPushButton::clicked, this, &SavedMessagesPanel::remove);
    connect(SendButton, &QPushButton::clicked, this, [this] {
        if (currentIndex() >= 0)
            Q_EMIT sendRequested(currentIndex());
    });
    connect(List, &QTableWidget::cellDoubleClicked, this, [this](int row) { Q_EMIT sendRequested(row); });
    connect(SequenceButton, &QPushButton::clicked, this, &SavedMessagesPanel::sequenceRequested);
    connect(RepeatButton, &QPushButton::clicked, this, [this] {
        if (currentIndex() >= 0)
            Q_EMIT repeatRequested(currentIndex(), IntervalBox->value(), TimesBox->value());
    });
    connect(StopButton, &QPushButton::clicked, this, &SavedMessagesPanel::stopRequested);
    for (int i = 0; i < 9; ++i) {
        auto *key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), this);
        connect(key, &QShortcut::activated, this, [this, i] {
            if (i < int(m_messages.size()))
                Q_EMIT sendRequested(i);
        });
    }
}

void SavedMessagesPanel::setMessages(std::vector<raw::SavedMessage> messages)
{
    m_messages = std::move(messages);
    fill();
}

void SavedMessagesPanel::addMessage(const raw::SavedMessage &message)
{
    m_messages.push_back(message);
    fill();
    setCurrentIndex(int(m_messages.size()) - 1);
    Q_EMIT messagesChanged();
}

int SavedMessagesPanel::currentIndex() const
{
    const int row = List->currentRow();
    return row >= 0 && row < int(m_messages.size()) ? row : -1;
}

void SavedMessagesPanel::setCurrentIndex(int index)
{
    List->setCurrentCell(index, 0);
}

void SavedMessagesPanel::fill()
{
    const int current = List->currentRow();
    List->setRowCount(int(m_messages.size()));
    for (int row = 0; row < int(m_messages.size()); ++row) {
        const raw::SavedMessage &m = m_messages[size_t(row)];
        const QString name = row < 9 ? QStringLiteral("%1 (Ctrl+%2)").arg(m.name).arg(row + 1) : m.name;
        const QStringList cells{name, formName(m.form), QString::number(m.delayMs), m.content};
        for (int column = 0; column < cells.size(); ++column)
            List->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
    if (current >= 0 && current < List->rowCount())
        List->setCurrentCell(current, 0);
}

void SavedMessagesPanel::add()
{
    raw::SavedMessage start;
    start.name = QStringLiteral("메시지 %1").arg(m_messages.size() + 1);
    if (const auto message = editDialog(this, start, check))
        addMessage(*message);
}

void SavedMessagesPanel::edit()
{
    const int index = currentIndex();
    if (index < 0)
        return;
    if (const auto message = editDialog(this, m_messages[size_t(index)], check)) {
        m_messages[size_t(index)] = *message;
        fill();
        Q_EMIT messagesChanged();
    }
}

void SavedMessagesPanel::remove()
{
    const int index = currentIndex();
    if (index < 0)
        return;
    m_messages.erase(m_messages.begin() + index);
    fill();
    Q_EMIT messagesChanged();
}

void SavedMessagesPanel::progress(int sent, int total)
{
    ProgressLabel->setText(total > 0 ? QStringLiteral("보낸 횟수: %1 / %2").arg(sent).arg(total)
                                     : QStringLiteral("보낸 횟수: %1").arg(sent));
}

void SavedMessagesPanel::finished(bool stopped)
{
    setRunning(false);
    ProgressLabel->setText(ProgressLabel->text() +
                           (stopped ? QStringLiteral(" (정지)") : QStringLiteral(" (끝)")));
}

void SavedMessagesPanel::setRunning(bool running)
{
    StopButton->setEnabled(running);
}

} // namespace tolvane
