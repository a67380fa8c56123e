#pragma once

#include <QString>

#include <exception>
#include <functional>

class QWidget;

namespace tolvane {

// The one way an error that escapes a handler reaches the user: a modal box captioned with the
// application's name, a stop icon and an OK button; the program then goes on.
namespace ErrorReport {

// The box's text: the message, with "." added when its last character sorts after "." (so a message
// ending in a letter or a Korean syllable gets a full stop, one ending in "." or ")" or a blank does not).
QString boxText(const QString &message);

// The text of an escaped exception: what() of a std::exception read as UTF-8.
QString messageOf(const std::exception &error);
QString messageOf(std::exception_ptr error);

// Shows the box for message. The presenter can be replaced, so that tests see the report instead of a
// modal box; an empty function puts the standard box back. Returns the previous presenter.
using Presenter = std::function<void(QWidget *parent, const QString &text)>;
Presenter setPresenter(Presenter presenter);
void show(QWidget *parent, const QString &message);

// Runs body; whatever it throws is reported and goes no further.
template <typename Body> void guarded(QWidget *parent, Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
        show(parent, messageOf(std::current_exception()));
    }
}

} // namespace ErrorReport

} // namespace tolvane
