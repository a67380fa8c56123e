#include "app/PageParts.h"

#include "app/BoxAccessible.h"
#include "app/ImageButton.h"
#include "app/LogView.h"
#include "app/Pictures.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QValidator>

namespace tolvane::PageParts {

namespace {

// Keeps a box's text on one line whatever comes into it.
class OneLineValidator : public QValidator
{
public:
    using QValidator::QValidator;
    // Cleans the text instead of refusing it. The parts before and after the cursor are cleaned
    // separately, so the cursor stays behind the same text: "a\r\nb" with position 3 becomes "a b"
    // with position 2.
    State validate(QString &input, int &position) const override
    {
        const QString before = input.left(position);
        const QString fixed = oneLine(before);
        input = fixed + oneLine(input.mid(position));
        position = int(fixed.size());
        return Acceptable;
    }
};

} // namespace

void nameAndPlace(QWidget *widget, const char *name, int left, int top, int width, int height)
{
    widget->setObjectName(QLatin1String(name));
    // place() passes -1 when no size is given; height is then ignored.
    if (width < 0) {
        widget->adjustSize();
        widget->move(left, top);
    } else {
        widget->setGeometry(left, top, width, height);
    }
}

QComboBox *editableBox(QWidget *page)
{
    installBoxAccessible();
    auto *box = new QComboBox(page);
    box->setEditable(true);
    // Without this, Enter in the box would add the typed text to its list.
    box->setInsertPolicy(QComboBox::NoInsert);
    return box;
}

QComboBox *portBox(QWidget *page)
{
    QComboBox *box = editableBox(page);
    box->addItem(QStringLiteral("2717"));
    box->setCurrentIndex(0);
    return box;
}

QPushButton *button(QWidget *page, const QString &text)
{
    auto *b = new QPushButton(text, page);
    // Enter on a focused button presses it, as Space does.
    b->setAutoDefault(true);
    return b;
}

QString connectCaption(bool connected)
{
    return connected ? QStringLiteral("끊기 F1") : QStringLiteral("연결 F1");
}

QLineEdit *lineBox(QWidget *page, const QString &text)
{
    auto *box = new QLineEdit(page);
    // Set before the text, so the initial text is cleaned too.
    box->setValidator(new OneLineValidator(box));
    box->setText(text);
    return box;
}

QString oneLine(QString text)
{
    // The pair goes first; otherwise "a\r\nb" would get two spaces.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(u'\r', u' ');
    text.replace(u'\n', u' ');
    text.remove(QChar(u'\0'));
    return text;
}

LogView *memo(QWidget *page)
{
    auto *m = new LogView(page);
    m->setFocusPolicy(Qt::StrongFocus);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return m;
}

QToolButton *pickerButton(QWidget *page)
{
    auto *b = new QToolButton(page);
    b->setAutoRaise(true);
    b->setIcon(QIcon(Pictures::folderSearch()));
    b->setIconSize(QSize(16, 16));
    // A click leaves the keyboard focus where it is, and Tab skips the button.
    b->setFocusPolicy(Qt::NoFocus);
    b->setToolTip(QStringLiteral("파일 선택"));
    // Its caption is a picture: the name and what it does in words.
    b->setAccessibleName(QStringLiteral("파일 선택"));
    b->setAccessibleDescription(
        QStringLiteral("돋보기를 얹은 폴더 그림: 보낼 파일을 골라 메시지 칸에 넣습니다"));
    return b;
}

QToolButton *folderPickerButton(QWidget *page)
{
    auto *b = new QToolButton(page);
    b->setAutoRaise(true);
    b->setIcon(page->style()->standardIcon(QStyle::SP_DirOpenIcon));
    b->setIconSize(QSize(16, 16));
    b->setFocusPolicy(Qt::NoFocus);
    b->setToolTip(QStringLiteral("폴더 선택"));
    b->setAccessibleName(QStringLiteral("폴더 선택"));
    b->setAccessibleDescription(QStringLiteral("열린 폴더 그림: 보낼 폴더를 골라 전송 목록에 넣습니다"));
    return b;
}

ImageButton *rotateButton(QWidget *page, const QList<QPixmap> &images)
{
    auto *b = new ImageButton(page);
    b->setImages(images);
    b->setImageIndex(0);
    return b;
}

QTimer *timer(QObject *owner, const char *name)
{
    auto *t = new QTimer(owner);
    t->setObjectName(QLatin1String(name));
    t->setInterval(TimerIntervalMs);
    return t;
}

void nameByLabel(QLabel *label, QComboBox *box)
{
    label->setBuddy(box);
    box->setAccessibleName(label->text());
    // Only an editable box has this inner line edit, a separate widget that needs the name too.
    if (box->lineEdit())
        box->lineEdit()->setAccessibleName(label->text());
}

void chainTabOrder(std::initializer_list<QWidget *> order)
{
    QWidget *previous = nullptr;
    // Links neighbours pair by pair: A, B, C gives A to B, then B to C.
    for (QWidget *w : order) {
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

} // namespace tolvane::PageParts
