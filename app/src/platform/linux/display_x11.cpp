#include "platform/linux/display_x11.h"

#include "platform/pipe_server.h"
#include "util/log.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

int on_display_lost(Display* display)
{
    char const* name = display ? DisplayString(display) : nullptr;
    log_line(std::string("error while running application: lost the connection to display ") + (name ? name : "?"));
    std::fflush(nullptr);
    // The socket file would otherwise outlive us, and a client would connect
    // to nothing until the next start.
    remove_pipe_endpoint_files();
    // Xlib cannot go on with this connection; nothing else may run that
    // would use it (exit handlers, destructors of GTK objects).
    _exit(1);
}

}

void end_process_when_display_lost()
{
    XSetIOErrorHandler(on_display_lost);
}
