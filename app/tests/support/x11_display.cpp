#include "support/x11_display.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace test_x11 {

Display* open_display_with_retries()
{
    if (!std::getenv("DISPLAY"))
        return nullptr;
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (Display* display = XOpenDisplay(nullptr))
            return display;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

bool display_available()
{
    static Display* const held = open_display_with_retries();
    return held != nullptr;
}

}
