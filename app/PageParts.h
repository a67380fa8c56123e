#pragma once

#include "app/ErrorReport.h"

#include <QList>
#include <QPixmap>
#include <QString>

#include <initializer_list>

class QComboBox;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QTimer;
class QToolButton;
class QWidget;

namespace tolvane {

class ImageButton;
class LogView;

// The pieces both tab pages are built from: their controls made the same way, and their handlers run
// under the standard error report.
namespace PageParts {

// Interval of the two 150 ms timers.
constexpr int TimerIntervalMs = 150;

// Names widget, and places it at left, top with its own size, or with width x height. Accessibility
// tools know a control by what a person sees: its caption, or what nameByLabel and the pages give it.
void nameAndPlace(QWidget *widget, const char *name, int left, int top, int width, int height);
template <typename W>
W *place(W *widget, const char *name, int left, int top, int width = -1, int height = -1)
{
    nameAndPlace(widget, name, left, top, width, height);
    return widget;
}

QComboBox *editableBox(QWidget *page);
// An editable box holding the port "2717".
QComboBox *portBox(QWidget *page);
QPushButton *button(QWidget *page, const QString &text);
// The caption of a page's connect button: what a click does next, with its key.
QString connectCaption(bool connected);
// A box whose text becomes one line on the wire: line breaks pasted, dropped or set into it become
// spaces, and NUL characters go.
QLineEdit *lineBox(QWidget *page, const QString &text = QString());
// text as one line: CR LF, CR and LF each a space, NUL gone.
QString oneLine(QString text);
// A log memo: lines only ever added at the end, a vertical scroll bar always there.
LogView *memo(QWidget *page);
// The flat folder button beside a message box.
QToolButton *pickerButton(QWidget *page);
// The flat button beside it that picks a folder to send as its tree.
QToolButton *folderPickerButton(QWidget *page);
ImageButton *rotateButton(QWidget *page, const QList<QPixmap> &images);
QTimer *timer(QObject *owner, const char *name);
// The box is known by the label beside it ("IP", "Port").
void nameByLabel(QLabel *label, QComboBox *box);
void chainTabOrder(std::initializer_list<QWidget *> order);

} // namespace PageParts

} // namespace tolvane
