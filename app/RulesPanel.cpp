#include "app/RulesPanel.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

namespace tolvane {

RulesPanel::RulesPanel(const QString &title, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("RulesPanel"));
    setWindowTitle(title);
    setModal(false);
    resize(560, 320);
    auto *layout = new QVBoxLayout(this);
    auto *help =
        new QLabel(QStringLiteral("한 줄에 규칙 하나, 칸은 TAB으로 나눕니다: 종류 (contains, regex, hex), "
                                  "찾을 것, 응답 (이스케이프 텍스트 또는 hex:48 65), 지연 ms (생략 가능). "
                                  "#으로 시작하는 줄은 건너뜁니다."),
                   this);
    help->setWordWrap(true);
    layout->addWidget(help);
    RulesEdit = new QPlainTextEdit(this);
    RulesEdit->setObjectName(QStringLiteral("RulesEdit"));
    RulesEdit->setAccessibleName(QStringLiteral("규칙"));
    RulesEdit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    RulesEdit->setTabChangesFocus(false);
    RulesEdit->setPlaceholderText(QStringLiteral("contains\tPING\\r\\n\t+PONG\\r\\n"));
    layout->addWidget(RulesEdit);
    auto *row = new QHBoxLayout;
    RulesOnCheckBox = new QCheckBox(QStringLiteral("자동 응답 사용"), this);
    RulesOnCheckBox->setObjectName(QStringLiteral("RulesOnCheckBox"));
    ApplyButton = new QPushButton(QStringLiteral("적용"), this);
    ApplyButton->setObjectName(QStringLiteral("RulesApplyButton"));
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("RulesStatus"));
    StatusLabel->setAccessibleName(QStringLiteral("규칙 상태"));
    row->addWidget(RulesOnCheckBox);
    row->addWidget(ApplyButton);
    row->addWidget(StatusLabel, 1);
    layout->addLayout(row);
    connect(ApplyButton, &QPushButton::clicked, this, [this] { apply(RulesEdit->toPlainText()); });
    connect(RulesOnCheckBox, &QCheckBox::toggled, this, &RulesPanel::rulesChanged);
}

bool RulesPanel::isOn() const
{
    return RulesOnCheckBox->isChecked();
}

void RulesPanel::setOn(bool on)
{
    RulesOnCheckBox->setChecked(on);
}

bool RulesPanel::apply(const QString &text)
{
    raw::RulesParse parsed = raw::parseRules(text);
    if (!parsed.error.isEmpty()) {
        StatusLabel->setStyleSheet(QStringLiteral("color: #a00000"));
        StatusLabel->setText(parsed.error);
        if (parsed.errorLine > 0) {
            // The bad line, for the user to mend.
            QTextCursor at(RulesEdit->document()->findBlockByNumber(parsed.errorLine - 1));
            RulesEdit->setTextCursor(at);
        }
        return false;
    }
    m_rules = std::move(parsed.rules);
    m_text = text;
    if (RulesEdit->toPlainText() != text)
        RulesEdit->setPlainText(text);
    StatusLabel->setStyleSheet(QString());
    StatusLabel->setText(QStringLiteral("규칙 %1개").arg(m_rules.size()));
    Q_EMIT rulesChanged();
    return true;
}

} // namespace tolvane
