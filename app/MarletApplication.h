#pragma once

#include <QApplication>

class QTranslator;

namespace tolvane {

// The application object: the program's font, hints after 100 ms, and the last stop for errors.
class MarletApplication : public QApplication
{
    Q_OBJECT

public:
    // How long the pointer rests on a control before its hint shows.
    static constexpr int HintPauseMs = 100;

    MarletApplication(int &argc, char **argv);

    // Handlers report their own errors; this catches whatever still escapes one, so the program goes on.
    bool notify(QObject *receiver, QEvent *event) override;

    // Arial 8 point as 11 pixels, with a Korean font behind it for the Korean texts.
    static QFont programFont();
    // Hint pause and font, for any QApplication (the tests run under their own).
    static void applyLook(QApplication &app);
    // Qt's own translations for the user's language, so its dialogs speak it.
    // The translator installed, or nothing when Qt has none for the language.
    static QTranslator *installQtTranslations(QApplication &app);
};

} // namespace tolvane
