// The program's windows, built on the platform interface: the main window (the service's web
// app), the settings window and the quick-capture window. Callable from any thread.
// Implemented in app/windows.cpp.
#pragma once

#include <string>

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

}  // namespace pellora
