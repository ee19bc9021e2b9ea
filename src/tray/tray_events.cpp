#include "tray/tray_events.h"

#include <utility>

#include "api/client.h"
#include "app/app_state.h"
#include "app/windows.h"
#include "tray/refresh.h"
#include "tray/tray_menu.h"

namespace pellora {

std::string invalid_task_id_text(std::string_view id) {
  return "Invalid task id \"" + std::string(id) + "\"";
}

std::optional<std::string> encode_path_segment(std::string_view id) {
  // URL parsers treat "." and ".." (also as "%2e" and "%2e%2e") as dot segments, which drop
  // the segment or climb a level; no encoding keeps them one segment.
  if (id == "." || id == "..") return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || kKept.find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> timer_path(std::string_view id, bool start) {
  auto segment = encode_path_segment(id);
  if (!segment) return std::nullopt;
  return "/api/v1/tasks/" + *segment + (start ? "/timer/start" : "/timer/stop");
}

void on_menu_event(AppState& app, std::string_view id, std::string_view action) {
  if (id == kItemStatus || id == kItemSettings) {
    open_settings_window(app);
  } else if (id == kItemTimer) {
    // What the entry showed, not what the latest refresh stored: a refresh may have changed
    // the menu while the choice was on its way.
    AppState* a = &app;
    app.runtime.spawn(
        [a, chosen = timer_action_from_text(action)] { toggle_timer_task(*a, chosen); });
  } else if (id == kItemCapture) {
    show_capture_window(app);
  } else if (id == kItemOpen) {
    show_main_window(app);
  } else if (id == kItemQuit) {
    (void)app.platform.save_window_state(kStateAll);
    app.platform.exit(0);
  }
}

void on_tray_icon_event(AppState& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Up) {
    show_main_window(app);
  }
}

void toggle_timer_task(AppState& app, const TimerAction& action) {
  const std::string base_url = current_server_url(app);

  switch (action.kind) {
    case TimerAction::Kind::None: return;
    case TimerAction::Kind::OpenMain: show_main_window(app); return;
    case TimerAction::Kind::Stop:
    case TimerAction::Kind::Start: break;
  }
  const std::string& id = action.task_id;
  const bool start = action.kind == TimerAction::Kind::Start;
  std::optional<std::string> path = timer_path(id, start);
  if (!path) {
    // An id that cannot stand as one path segment would reach another resource.
    (void)app.platform.notify(kTimerNotificationTitle, invalid_task_id_text(id));
    refresh_tray(app);
    return;
  }

  ApiRequest request;
  request.method = HttpMethod::Post;
  request.base_url = base_url;
  request.path = std::move(*path);
  request.body = Json::object();
  request.client = app.client;
  const ApiResult result = api_call(request, app.tokens);
  if (!result.ok()) {
    (void)app.platform.notify(kTimerNotificationTitle, api_error_text(result.error()));
  }
  refresh_tray(app);
}

}  // namespace pellora
