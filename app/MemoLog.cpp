#include "app/MemoLog.h"

#include <QPlainTextEdit>

namespace tolvane {

void appendLine(QPlainTextEdit *memo, const QString &text)
{
    memo->appendPlainText(text);
}

} // namespace tolvane
