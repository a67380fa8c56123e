#include "app/SenderPrompt.h"

#include "protocol/TextFormat.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tolvane {

SenderPrompt::SenderPrompt(Answered answer, QWidget *parent) : QDialog(parent), m_answer(std::move(answer))
{
    setObjectName(QStringLiteral("SenderPrompt"));
    setWindowTitle(QStringLiteral("모르는 보내는 사람"));
    setModal(false);
    // As the window itself: a question never takes the keyboard from where the user is typing.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    TextLabel = new QLabel(this);
    TextLabel->setObjectName(QStringLiteral("SenderText"));
    TextLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextLabel->setWordWrap(true);
    TakeButton = new QPushButton(QStringLiteral("받기"), this);
    TakeButton->setObjectName(QStringLiteral("SenderTakeButton"));
    RefuseButton = new QPushButton(QStringLiteral("거절"), this);
    RefuseButton->setObjectName(QStringLiteral("SenderRefuseButton"));
    AlwaysButton = new QPushButton(QStringLiteral("항상 받기"), this);
    AlwaysButton->setObjectName(QStringLiteral("SenderAlwaysButton"));
    AlwaysButton->setToolTip(QStringLiteral("이 키를 아는 보내는 사람으로 기억하고 받습니다"));
    // Enter refuses: a stray key never lets a stranger in.
    RefuseButton->setDefault(true);
    setFocusProxy(RefuseButton);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(TakeButton);
    buttons->addWidget(RefuseButton);
    buttons->addWidget(AlwaysButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(TextLabel);
    layout->addLayout(buttons);
    resize(520, 150);
    connect(TakeButton, &QPushButton::clicked, this, [this] { this->answer(Answer::Take); });
    connect(RefuseButton, &QPushButton::clicked, this, [this] { this->answer(Answer::Refuse); });
    connect(AlwaysButton, &QPushButton::clicked, this, [this] { this->answer(Answer::AlwaysTake); });
}

QString SenderPrompt::text(const QString &peer, const QString &fingerprint)
{
    return QStringLiteral(
               "%1 에서 키를 모르는 보내는 사람이 파일을 보내거나 받으려고 합니다.\n\n지문 (SHA-256):\n%2")
        .arg(visibleText(peer), visibleText(fingerprint));
}

void SenderPrompt::ask(quint64 question, const QString &peer, const QString &fingerprint)
{
    m_waiting.append({question, peer, fingerprint});
    if (m_shown.question == 0)
        showNext();
}

void SenderPrompt::end(quint64 question)
{
    m_waiting.removeIf([question](const Question &q) { return q.question == question; });
    if (m_shown.question == question)
        showNext();
}

void SenderPrompt::reject()
{
    // Closing the dialog refuses, as the server does when its time runs out.
    answer(Answer::Refuse);
}

void SenderPrompt::answer(Answer answer)
{
    const Question asked = m_shown;
    if (asked.question == 0) {
        QDialog::reject();
        return;
    }
    showNext();
    m_answer(asked.question, asked.fingerprint, answer);
}

void SenderPrompt::showNext()
{
    if (m_waiting.isEmpty()) {
        m_shown = Question();
        hide();
        return;
    }
    m_shown = m_waiting.takeFirst();
    TextLabel->setText(text(m_shown.peer, m_shown.fingerprint));
    setAccessibleDescription(TextLabel->text());
    show();
    raise();
    RefuseButton->setFocus(Qt::OtherFocusReason);
}

} // namespace tolvane
