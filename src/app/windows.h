// The program's windows on the platform interface: the main window (the service's web app), the
// settings window and the quick-capture window, and the handlers of window and shortcut events.
// Callable from any thread unless a comment says otherwise.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform.h"
#include "core/result.h"

namespace pellora {

class AppState;

// The main window, built hidden at the configured server URL when missing.
// Errors: "bad server URL {url}: {parser error}", or the shell's text.
Result<std::string> get_or_create_main_window(AppState& app);
// Creates the main window when missing, then unminimises, shows and focuses it; falls back to
// the settings window ("main window: {error}" on standard error).
void show_main_window(AppState& app);
// Focuses the settings window, or builds it ("settings window: {error}" on standard error).
void open_settings_window(AppState& app);

// Builds the hidden capture window.
Status create_capture_window(AppState& app);
// Creates the capture window when missing, records the time, centres, shows, puts on top,
// focuses it and sends "capture:open" to the pages.
void show_capture_window(AppState& app);
// Hides the capture window when it exists.
void hide_capture_window(AppState& app);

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
