// The program's windows on the platform interface. The helpers that the tray and the commands
// share are declared in shell/windows.h; this header adds the rest of the window logic.
#pragma once

#include "shell/windows.h"

namespace pellora {

class AppState;

// Hides the capture window when it exists and is visible; otherwise (missing, hidden, or the
// visibility query failed) shows it with show_capture_window.
void toggle_capture_window(AppState& app);

}  // namespace pellora
