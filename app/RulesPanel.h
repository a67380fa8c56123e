#pragma once

#include "raw/Rules.h"

#include <QDialog>

#include <vector>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tolvane {

// A tab's automatic answers, in a window of their own: the rules as text, one a line in the form of a
// rules file (kind, pattern, answer and an optional delay, separated by TAB), "적용" to take them, and
// "자동 응답 사용" to turn them on or off. A bad rule is refused with its line and nothing changes.
class RulesPanel : public QDialog
{
    Q_OBJECT

public:
    explicit RulesPanel(const QString &title, QWidget *parent = nullptr);

    QPlainTextEdit *RulesEdit;
    QCheckBox *RulesOnCheckBox;
    QPushButton *ApplyButton;
    QLabel *StatusLabel;

    // The rules in force (the text last applied) and whether they answer.
    const std::vector<raw::Rule> &rules() const { return m_rules; }
    QString rulesText() const { return m_text; }
    bool isOn() const;
    // Takes text as the rules in force; false, with the reason shown, when a line is bad.
    bool apply(const QString &text);
    void setOn(bool on);

Q_SIGNALS:
    // The rules in force changed, or were turned on or off.
    void rulesChanged();

private:
    std::vector<raw::Rule> m_rules;
    QString m_text;
};

} // namespace tolvane
