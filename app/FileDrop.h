#pragma once

#include <QObject>
#include <QStringList>

#include <functional>

class QLineEdit;
class QWidget;

namespace tolvane {

// Lets a tab take files and folders dropped from a file manager: one local file dropped on the message
// box puts its full path in the box, as the file button does; a folder, several files or folders, or
// anything dropped on the queue become items of the tab's queue (taken). Other drops (plain text) go
// to the box as before.
class FileDrop : public QObject
{
    Q_OBJECT

public:
    // Belongs to target (the message box, or another control of the tab), and goes with it.
    FileDrop(QWidget *target, QLineEdit *box, std::function<void(const QStringList &paths)> taken);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_target;
    QLineEdit *m_box;
    std::function<void(const QStringList &)> m_taken;
};

} // namespace tolvane
