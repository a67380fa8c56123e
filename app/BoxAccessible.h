#pragma once

#include <QComboBox>

namespace tolvane {

// A list to choose from (not typed into), which screen readers know by the label beside it, with the
// choice as its value, as the editable boxes.
class ChoiceBox : public QComboBox
{
    Q_OBJECT

public:
    explicit ChoiceBox(QWidget *parent = nullptr);
};

// How screen readers see the program's editable combo boxes: named by the label beside them ("IP",
// "Port"), with the text in the box as their value. (Qt's own view of such a box on Linux takes the text
// in it for its name too, so a screen reader would call the port box "2717".) Installs itself once.
void installBoxAccessible();

} // namespace tolvane
