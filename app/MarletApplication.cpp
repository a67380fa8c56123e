#include "app/MarletApplication.h"

#include "app/ErrorReport.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QTranslator>
#include <QWidget>

namespace tolvane {

namespace {

class HintPauseStyle : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return MarletApplication::HintPauseMs;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

MarletApplication::MarletApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // The product's name, not the executable's: it names the user's data folder.
    setApplicationName(QStringLiteral("Tolvane"));
    setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
    applyLook(*this);
    installQtTranslations(*this);
}

bool MarletApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        QWidget *parent = QApplication::activeWindow();
        ErrorReport::show(parent, ErrorReport::messageOf(std::current_exception()));
        return false;
    }
}

QFont MarletApplication::programFont()
{
    QFont font;
    // Where Arial itself is missing its usual look-alikes come next; the Korean font fills in the glyphs
    // they lack.
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica"),
                      QStringLiteral("NanumGothic"), QStringLiteral("Nanum Gothic")});
    font.setPixelSize(11);
    return font;
}

QTranslator *MarletApplication::installQtTranslations(QApplication &app)
{
    // Qt's own dialogs (the file dialogs, the standard buttons) in the user's language; where Qt has no
    // translation for it they stay in English.
    auto *translator = new QTranslator(&app);
    if (!translator->load(QLocale(), QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}

void MarletApplication::applyLook(QApplication &app)
{
    // The proxy takes over the platform's own style and only changes the hint pause.
    app.setStyle(new HintPauseStyle);
    app.setFont(programFont());
}

} // namespace tolvane
