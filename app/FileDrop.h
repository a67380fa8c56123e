#pragma once

#include <QObject>

#include <functional>

class QLineEdit;

namespace tolvane {

// Lets a message box take a file dropped from a file manager: one local file puts its full path in the
// box, as the folder button does; a folder or several files are refused, and refused() says so. Other
// drops (plain text) go to the box as before.
class FileDrop : public QObject
{
    Q_OBJECT

public:
    // The line the status log gets for a refused drop.
    static QString oneFileOnly();

    // Belongs to box, and goes with it.
    FileDrop(QLineEdit *box, std::function<void()> refused);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *m_box;
    std::function<void()> m_refused;
};

} // namespace tolvane
