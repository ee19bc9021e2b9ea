// The program's windows on the platform interface. The helpers that the tray and the commands
// share are declared in shell/windows.h; this header adds the rest of the window logic.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/hotkey.h"
#include "shell/platform.h"
#include "shell/windows.h"

namespace pellora {

class AppState;

// Within this time after the capture window was shown, losing the focus does not hide it.
inline constexpr std::chrono::milliseconds kCaptureFocusGrace{400};

// Hides the capture window when it exists and is visible; otherwise (missing, hidden, or the
// visibility query failed) shows it with show_capture_window.
void toggle_capture_window(AppState& app);

// The global-shortcut handler: a press toggles the capture window; a release does nothing.
void on_shortcut(AppState& app, const Shortcut& shortcut, ShortcutState state);

// The window-event handler (main thread): closing "main" saves the window state (all flags) and
// hides it, closing "capture" hides it, closing any other window lets it close; the capture
// window hides when it loses the focus, unless it was shown less than 400 ms earlier.
void on_window_event(AppState& app, std::string_view label, WindowEvent event);

// A second launch of the program: its arguments and folder are ignored; the main window comes up.
void on_second_instance(AppState& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace pellora
