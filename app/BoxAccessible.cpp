/*
 * Gives screen readers a view of combo boxes in which the text held is the value and isn't offered
 * as the name. installBoxAccessible() registers accessibleBox() with Qt, which calls it when an
 * object's interface is wanted. It answers for a ChoiceBox or an editable QComboBox, and null
 * leaves other objects to Qt's own handling.
 */
#include "app/BoxAccessible.h"

#include <QAccessibleWidget>
#include <QComboBox>
#include <QLineEdit>

namespace tolvane {

namespace {

class BoxAccessible : public QAccessibleWidget
{
public:
    explicit BoxAccessible(QComboBox *box) : QAccessibleWidget(box, QAccessible::ComboBox)
    {
        addControllingSignal(QStringLiteral("currentIndexChanged(int)"));
    }

    QComboBox *box() const { return static_cast<QComboBox *>(widget()); }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return box()->currentText();
        // Left empty on purpose, since the base class could fall back on the box's content; a name
        // set on the widget goes through below.
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return QString();
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override { return QAccessibleWidget::actionNames() << showMenuAction(); }
    void doAction(const QString &name) override
    {
        if (name == showMenuAction())
            box()->showPopup();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface *accessibleBox(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    // A choice that isn't typed into is known by its label too, not by what it holds.
    if (className == QLatin1String(ChoiceBox::staticMetaObject.className()))
        return new BoxAccessible(static_cast<QComboBox *>(object));
    if (className != QLatin1String("QComboBox"))
        return nullptr;
    auto *box = static_cast<QComboBox *>(object);
    return box->isEditable() ? new BoxAccessible(box) : nullptr;
}

} // namespace

ChoiceBox::ChoiceBox(QWidget *parent) : QComboBox(parent)
{
    installBoxAccessible();
}

void installBoxAccessible()
{
    // A function-local static is initialised once, so making many ChoiceBoxes still registers one
    // factory.
    static const bool installed = (QAccessible::installFactory(accessibleBox), true);
    Q_UNUSED(installed);
}

} // namespace tolvane
