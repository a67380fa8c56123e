/*
 * Asks the X11 window manager, by a message to the root window, to take the hidden state off a
 * window. Before sending, it checks for an X11 connection, a native window, a running window
 * manager and the atoms it needs, and gives false if one is missing. True means the request was
 * sent, not that the window is back.
 */
#include "app/WindowRestore.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tolvane {

namespace {

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    // The 0 lets the server create a name it lacks, so XCB_ATOM_NONE means the request failed.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, quint16(qstrlen(name)), name);
    // xcb replies are allocated with malloc and belong to the caller, hence free as the deleter.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// An EWMH window manager names a window of its own on the root window.
bool hasWindowManager(xcb_connection_t *connection, xcb_window_t root)
{
    const xcb_atom_t check = atom(connection, "_NET_SUPPORTING_WM_CHECK");
    if (check == XCB_ATOM_NONE)
        return false;
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    // A root window without the property gives a reply of length 0, so the reply alone proves
    // nothing.
    return reply && xcb_get_property_value_length(reply.get()) >= int(sizeof(xcb_window_t));
}

} // namespace

bool WindowRestore::restoreWithoutActivating(QWidget *window)
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !window->windowHandle())
        return false;
    xcb_connection_t *connection = x11->connection();
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen || !hasWindowManager(connection, screen->root))
        return false;
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t hidden = atom(connection, "_NET_WM_STATE_HIDDEN");
    if (state == XCB_ATOM_NONE || hidden == XCB_ATOM_NONE)
        return false;
    // Zeroing leaves the second property slot, data32[2], empty, so one state is changed.
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window->windowHandle()->winId());
    message.type = state;
    message.data.data32[0] = 0; // remove
    message.data.data32[1] = hidden;
    message.data.data32[3] = 1; // asked for by an application
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    // xcb buffers requests; without the flush this one could wait until something else is sent.
    xcb_flush(connection);
    return true;
}

} // namespace tolvane
