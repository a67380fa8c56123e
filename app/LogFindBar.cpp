/*
 * Lays out a one-row search strip and turns its clicks and keys into two signals, findRequested
 * and closeRequested. It does no searching itself: whoever handles findRequested looks for the
 * text and answers with setFound(), whose tint lasts until the user edits the text or another
 * answer comes.
 */
#include "app/LogFindBar.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

namespace tolvane {

LogFindBar::LogFindBar(QWidget *parent) : QWidget(parent), m_edit(new QLineEdit(this))
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    m_edit->setPlaceholderText(QStringLiteral("찾기"));
    m_edit->setClearButtonEnabled(false);
    auto button = [this](const QString &text, const QString &tip) {
        auto *b = new QToolButton(this);
        b->setText(text);
        b->setToolTip(tip);
        b->setAutoRaise(true);
        // Clicking a button leaves the focus in the edit, so typing and Enter go on working
        // between clicks.
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };
    QToolButton *previous = button(QStringLiteral("▲"), QStringLiteral("이전 찾기 (Shift+F3)"));
    QToolButton *next = button(QStringLiteral("▼"), QStringLiteral("다음 찾기 (F3)"));
    QToolButton *close = button(QStringLiteral("✕"), QStringLiteral("닫기 (Esc)"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 1, 2, 1);
    layout->setSpacing(1);
    layout->addWidget(m_edit, 1);
    layout->addWidget(previous);
    layout->addWidget(next);
    layout->addWidget(close);
    setFocusProxy(m_edit);

    connect(m_edit, &QLineEdit::returnPressed, this, [this] {
        Q_EMIT findRequested(text(), QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier));
    });
    // textEdited fires for typing but not for setText(), so a miss stops showing as soon as the
    // user changes the text.
    connect(m_edit, &QLineEdit::textEdited, this, [this] { setFound(true); });
    connect(previous, &QToolButton::clicked, this, [this] { Q_EMIT findRequested(text(), true); });
    connect(next, &QToolButton::clicked, this, [this] { Q_EMIT findRequested(text(), false); });
    connect(close, &QToolButton::clicked, this, &LogFindBar::closeRequested);
}

QString LogFindBar::text() const
{
    return m_edit->text();
}

void LogFindBar::setFound(bool found)
{
    // Starting from the parent's palette, not the edit's own, drops the tint of an earlier miss.
    QPalette palette = m_edit->parentWidget()->palette();
    if (!found)
        palette.setColor(QPalette::Base, QColor(255, 200, 200));
    m_edit->setPalette(palette);
}

void LogFindBar::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        Q_EMIT closeRequested();
        return;
    }
    QWidget::keyPressEvent(event); // F3 and the rest go on to the view
}

} // namespace tolvane
