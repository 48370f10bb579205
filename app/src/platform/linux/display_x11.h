#pragma once

// From now on, losing the connection to the X display (the X server went
// away) ends the process with status 1 after one line on stderr that says
// so. Call it after GDK has opened its display: GDK replaces the handler
// when it connects, and ends the process without a word.
void end_process_when_display_lost();
