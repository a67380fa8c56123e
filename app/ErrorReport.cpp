/*
 * Turns a message or a caught exception into text and shows it, through the replaceable presenter
 * if one is set, else in a message box.
 */
#include "app/ErrorReport.h"

#include <QApplication>
#include <QMessageBox>

namespace tolvane::ErrorReport {

namespace {

Presenter &presenter()
{
    // Starts empty, which show() takes as the standard box.
    static Presenter current;
    return current;
}

void showStandardBox(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
                    parent);
    box.exec();
}

} // namespace

QString boxText(const QString &message)
{
    // An empty message stays empty; back() needs at least one character.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

QString messageOf(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

QString messageOf(std::exception_ptr error)
{
    try {
        // Rethrowing is the way to reach the exception's type; error must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return messageOf(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

Presenter setPresenter(Presenter replacement)
{
    // The old presenter is handed back so the caller can restore it later.
    return std::exchange(presenter(), std::move(replacement));
}

void show(QWidget *parent, const QString &message)
{
    const QString text = boxText(message);
    if (presenter())
        presenter()(parent, text);
    else
        showStandardBox(parent, text);
}

} // namespace tolvane::ErrorReport
