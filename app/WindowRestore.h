#pragma once

class QWidget;

namespace tolvane {

// Bringing a minimised window back without handing it the keyboard. Mapping it again, as the toolkit does,
// makes most X11 window managers activate it; asking the window manager to take its hidden state away
// brings it back where it was, and leaves the keyboard with whatever program has it.
namespace WindowRestore {

// True when the request went to a window manager that takes it; false where there is none (or no X11),
// and the caller restores the window the toolkit's way.
bool restoreWithoutActivating(QWidget *window);

} // namespace WindowRestore

} // namespace tolvane
