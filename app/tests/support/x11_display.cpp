/*
 * Opens X connections with retries up to a stretched deadline, and provides a window that holds
 * the keyboard focus. display_available opens one connection in a function-local static and never
 * closes it. FocusedWindow maps its window, drains events until MapNotify or a deadline, then sets
 * the focus and syncs. take_escapes counts the Escape presses among the queued events and discards
 * all the others.
 */
#include "support/x11_display.h"
#include "support/test_deadline.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <X11/keysym.h>

namespace test_x11 {

Display* open_display_with_retries()
{
    if (!std::getenv("DISPLAY"))
        return nullptr;
    auto const give_up = std::chrono::steady_clock::now() + test_deadline(std::chrono::seconds(2));
    do {
        if (Display* display = XOpenDisplay(nullptr))
            return display;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < give_up);
    return nullptr;
}

bool display_available()
{
    static Display* const held = open_display_with_retries();
    return held != nullptr;
}

FocusedWindow::FocusedWindow()
    : m_display(open_display_with_retries())
{
    if (!m_display)
        return;
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(m_display, m_window, KeyPressMask | StructureNotifyMask);
    XMapWindow(m_display, m_window);
    // Focus can only go to a window that is viewable.
    auto const give_up = std::chrono::steady_clock::now() + test_deadline(std::chrono::seconds(5));
    // Ends on MapNotify or at the deadline; the focus is requested either way.
    for (bool mapped = false; !mapped && std::chrono::steady_clock::now() < give_up;) {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            mapped = mapped || event.type == MapNotify;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
    XSync(m_display, False);
}

FocusedWindow::~FocusedWindow()
{
    if (!m_display)
        return;
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

int FocusedWindow::take_escapes()
{
    // XSync makes the server handle every earlier request first, so the key events it has already
    // produced are in the queue before counting starts.
    XSync(m_display, False);
    int count = 0;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_Escape)
            ++count;
    }
    return count;
}

}
