#pragma once

#include <QWidget>

class QLineEdit;

namespace tolvane {

// The find bar of a log view: the text to look for and buttons for the previous and the next match.
// Enter finds the next match, Shift+Enter the previous one; Escape and the close button hide the bar.
class LogFindBar : public QWidget
{
    Q_OBJECT

public:
    explicit LogFindBar(QWidget *parent = nullptr);

    QString text() const;
    QLineEdit *edit() const { return m_edit; }
    // Shows whether the last search found anything.
    void setFound(bool found);

Q_SIGNALS:
    void findRequested(const QString &text, bool backward);
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QLineEdit *m_edit;
};

} // namespace tolvane
