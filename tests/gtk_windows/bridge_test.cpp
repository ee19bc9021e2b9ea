// The page bridge and our scheme, as the pages see them: the local pages reach the program's
// commands and events; the service's page in the main window, its frames and its popups reach
// nothing, and the dispatcher never hears of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "fixture.h"
#include "page_server.h"

namespace pellora::test {
namespace {

std::string refused(const std::string& cmd) { return "Command " + cmd + " not allowed by ACL"; }

using LocalPages = ShellFixture;

// Disconnects a signal handler at the end of a scope, a failure or not.
struct Handler {
  gpointer instance;
  gulong id;
  ~Handler() { g_signal_handler_disconnect(instance, id); }
};

TEST_F(LocalPages, APageThatCrashesTwiceAtOnceIsGivenUpUntilItsWindowIsShownAgain) {
  shell->set_crash_reload_gap(std::chrono::minutes(5));  // "at once", however loaded the machine
  PageServer server;
  server.page("/", "<!doctype html><title>service</title>");
  app->current_config.with([&](Config& c) { c.server_url = server.url("/"); });
  ASSERT_TRUE(get_or_create_main_window(*app));  // built hidden, as at a start in the tray
  open_settings_window(*app);
  ASSERT_TRUE(create_capture_window(*app));
  const std::map<std::string, std::string> pages = {
      {std::string(kMainLabel), server.url("/")},
      {std::string(kSettingsLabel), "pellora://localhost/settings.html"},
      {std::string(kCaptureLabel), "pellora://localhost/capture.html"}};
  std::map<std::string, int> loads_started;
  std::vector<std::unique_ptr<Handler>> counting;
  for (const auto& [label, url] : pages) {
    ASSERT_TRUE(wait_loaded(view(label), url)) << label;
    counting.emplace_back(new Handler{
        view(label), g_signal_connect(view(label), "load-changed",
                                      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, int* n) {
                                        if (event == WEBKIT_LOAD_STARTED) ++*n;
                                      }),
                                      &loads_started[label])});
  }
  auto loads = [&](int n) {
    return std::all_of(pages.begin(), pages.end(),
                       [&](const auto& p) { return loads_started[p.first] == n; });
  };
  auto crash = [&] {
    const std::vector<pid_t> pids = web_processes();
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) kill(pid, SIGKILL);
  };
  StderrCapture err;
  const std::string given_up = "the page stopped again right after it was reloaded";
  const std::string reloaded_when = "; it is loaded again when the window is next shown, focused or clicked";

  // A crash: every page comes back, and the settings page reaches the program again.
  crash();
  ASSERT_TRUE(wait_until([&] { return loads(1); })) << ::testing::PrintToString(loads_started);
  for (const auto& [label, url] : pages) ASSERT_TRUE(wait_loaded(view(label), url)) << label;
  EXPECT_EQ(invoke_in_page(view(kSettingsLabel), "get_settings").value("ok", false), true);
  EXPECT_TRUE(err.lines_with(given_up).empty());

  // A second crash at once is not followed by another load: each page is given up for now,
  // with one line on standard error.
  crash();
  ASSERT_TRUE(wait_until([&] { return err.lines_with(given_up).size() == 3; }))
      << ::testing::PrintToString(err.lines_with(""));
  pump_for(1s);
  EXPECT_TRUE(loads(1)) << ::testing::PrintToString(loads_started);
  std::vector<std::string> lines = err.lines_with(given_up);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "capture window: " + given_up + reloaded_when,
                "main window: " + given_up + reloaded_when,
                "settings window: " + given_up + reloaded_when}))
      << ::testing::PrintToString(err.lines_with(""));

  // Shown again, by the hotkey, the tray and a second launch, each page loads and answers.
  show_capture_window(*app);
  ASSERT_TRUE(wait_until([&] { return loads_started[std::string(kCaptureLabel)] == 2; }));
  ASSERT_TRUE(wait_loaded(view(kCaptureLabel), pages.at(std::string(kCaptureLabel))));
  EXPECT_TRUE(wait_until([&] { return shell->listener_count(kCaptureLabel, "capture:open") == 1; }));
  open_settings_window(*app);
  ASSERT_TRUE(wait_until([&] { return loads_started[std::string(kSettingsLabel)] == 2; }));
  ASSERT_TRUE(wait_loaded(view(kSettingsLabel), pages.at(std::string(kSettingsLabel))));
  EXPECT_EQ(invoke_in_page(view(kSettingsLabel), "get_settings").value("ok", false), true);
  on_second_instance(*app, {"--minimized"}, "/");
  ASSERT_TRUE(wait_until([&] { return loads_started[std::string(kMainLabel)] == 2; }));
  ASSERT_TRUE(wait_loaded(view(kMainLabel), server.url("/")));
  EXPECT_EQ(run_js(view(kMainLabel), "return document.title;").value_or(Json()), "service");

  // Shown once more: nothing is loaded again.
  show_main_window(*app);
  pump_for(500ms);
  EXPECT_TRUE(loads(2)) << ::testing::PrintToString(loads_started);
  EXPECT_EQ(err.lines_with(given_up).size(), 3u);
}

TEST_F(LocalPages, SettingsPageCallsTheProgramsCommandsAndNothingElse) {
  open_settings_window(*app);
  WebKitWebView* page = view(kSettingsLabel);
  ASSERT_TRUE(wait_loaded(page, "pellora://localhost/settings.html"));

  const Json settings = invoke_in_page(page, "get_settings");
  ASSERT_EQ(settings.value("ok", false), true) << settings;
  EXPECT_EQ(settings["value"], get_settings(*app));
  EXPECT_EQ(settings["value"]["version"], "0.1.0");

  struct Case {
    std::string cmd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no_such_command", "Command no_such_command not found"},
      {"plugin:window|close", refused("plugin:window|close")},
      {"plugin:window|set_title", refused("plugin:window|set_title")},
      {"plugin:autostart|enable", refused("plugin:autostart|enable")},
      {"plugin:notification|notify", refused("plugin:notification|notify")},
      {"plugin:app|version", "Command plugin:app|version is not available in this desktop shell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke_in_page(page, c.cmd), (Json{{"ok", false}, {"error", c.error}})) << c.cmd;
  }
  EXPECT_TRUE(shell->has_window(kSettingsLabel));
  // The namespace scripts' commands are refused like any other.
  EXPECT_EQ(run_js(page, "try { await __SHELL__.autostart.enable(); return 'ran'; } "
                         "catch (e) { return e; }")
                .value_or(Json()),
            refused("plugin:autostart|enable"));

  // Messages that are not calls run nothing.
  for (const char* message : {"42", "'not json'", "JSON.stringify({args: {}})",
                              "JSON.stringify({cmd: 7})", "JSON.stringify([1])"}) {
    EXPECT_EQ(run_js(page, std::string("return JSON.parse(await window.webkit.messageHandlers."
                                       "pellora.postMessage(") +
                               message + "));")
                  .value_or(Json()),
              (Json{{"ok", false}, {"error", "Invalid call"}}))
        << message;
  }

  // Calls answered on the run time's workers reach the page too, each once: many at a time.
  const auto answers = run_js(page, R"(
      const calls = [];
      for (let i = 0; i < 64; i++) {
        calls.push(__SHELL__.core.invoke('parse_text', {text: 'task ' + i})
            .then(v => ({ok: true, v}), e => ({ok: false, e})));
      }
      return await Promise.all(calls);)");
  ASSERT_TRUE(answers && answers->is_array());
  ASSERT_EQ(answers->size(), 64u);
  for (const Json& a : *answers) {
    EXPECT_EQ(a, answers->front());
    EXPECT_EQ(a.value("ok", true), false);  // no device token is stored
    EXPECT_TRUE(a["e"].is_string() && !a["e"].get<std::string>().empty()) << a;
  }

  const auto calls = dispatched_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "settings parse_text"), 64);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "settings no_such_command"), 1);
  for (const std::string& call : calls) EXPECT_EQ(call.find("plugin:"), std::string::npos);
}

TEST_F(LocalPages, OurSchemeServesThePagesAndAnswersAMissWithItsText) {
  open_settings_window(*app);
  WebKitWebView* page = view(kSettingsLabel);
  ASSERT_TRUE(wait_loaded(page, "pellora://localhost/settings.html"));
  const auto fetched = run_js(page, R"(
      const out = {};
      for (const path of ['/ui.css', '/settings', '/settings%2Ehtml', '/nope.css', '/']) {
        const r = await fetch(path);
        out[path] = [r.status, r.headers.get('content-type'), (await r.text()).slice(0, 40)];
      }
      return out;)");
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)["/ui.css"][0], 200);
  EXPECT_EQ((*fetched)["/ui.css"][1], "text/css");
  EXPECT_EQ((*fetched)["/settings"][0], 200);
  EXPECT_EQ((*fetched)["/settings"][1], "text/html");
  EXPECT_EQ((*fetched)["/settings%2Ehtml"][2], (*fetched)["/settings"][2]);
  EXPECT_EQ((*fetched)["/nope.css"], (Json{500, "text/plain; charset=utf-8",
                                           "asset not found: nope.css"}));
  EXPECT_EQ((*fetched)["/"][0], 500);
  EXPECT_EQ((*fetched)["/"][2], "asset not found: index.html");
}

TEST_F(LocalPages, EventsReachEveryListeningPageAndNoOther) {
  open_settings_window(*app);
  ASSERT_TRUE(create_capture_window(*app));
  WebKitWebView* settings = view(kSettingsLabel);
  WebKitWebView* capture = view(kCaptureLabel);
  ASSERT_TRUE(wait_loaded(settings, "pellora://localhost/settings.html"));
  ASSERT_TRUE(wait_loaded(capture, "pellora://localhost/capture.html"));
  // The capture page's own listener.
  ASSERT_TRUE(wait_until([&] { return shell->listener_count(kCaptureLabel, "capture:open") == 1; }));

  // Listeners of the test, registered through the pages' bridge.
  const char* listen = R"(
      window.got = [];
      await __SHELL__.event.listen('note', e => window.got.push(e));
      await __SHELL__.event.listen('capture:open', e => window.got.push(e));
      return 1;)";
  ASSERT_TRUE(run_js(capture, listen));
  ASSERT_TRUE(run_js(settings, listen));
  auto got = [](WebKitWebView* v) { return run_js(v, "return window.got;").value_or(Json()); };

  // The capture page answers "capture:open" as its own: focuses and selects its input.
  ASSERT_TRUE(run_js(capture, "const q = document.getElementById('q'); q.value = 'abc'; "
                              "q.blur(); return 1;"));
  ASSERT_TRUE(shell->emit_all("capture:open", Json(nullptr)));
  ASSERT_TRUE(wait_until([&] { return got(capture).size() == 1 && got(settings).size() == 1; }));
  EXPECT_EQ(got(capture)[0]["event"], "capture:open");
  EXPECT_EQ(got(capture)[0]["payload"], nullptr);
  EXPECT_TRUE(wait_until([&] {
    return run_js(capture, "const q = document.getElementById('q'); return "
                           "document.activeElement === q && q.selectionStart === 0 && "
                           "q.selectionEnd === 3;")
               .value_or(false) == true;
  }));

  // A page's emit reaches all, emit_to only the named window; outside text arrives intact.
  const Json payload = {{"text", "</script>\u2028'\"\\ \xF0\x9F\x98\x80"}};
  ASSERT_EQ(run_js(settings, "await __SHELL__.event.emit('note', " + payload.dump() +
                                 "); await __SHELL__.event.emitTo('capture', 'note', 2); "
                                 "await __SHELL__.event.emitTo('main', 'note', 3); return 1;"),
            Json(1));
  ASSERT_TRUE(wait_until([&] { return got(capture).size() == 3 && got(settings).size() == 2; }));
  EXPECT_EQ(got(capture)[1]["payload"], payload);
  EXPECT_EQ(got(capture)[2]["payload"], 2);
  EXPECT_EQ(got(settings)[1]["payload"], payload);

  // An unlistened handler hears nothing more; a new document starts with no listener.
  ASSERT_TRUE(run_js(settings, "const stop = await __SHELL__.event.listen('gone', () => {}); "
                               "await stop(); return 1;"));
  EXPECT_EQ(shell->listener_count(kSettingsLabel, "gone"), 0u);
  webkit_web_view_reload(capture);
  ASSERT_TRUE(wait_until([&] {
    return shell->listener_count(kCaptureLabel, "note") == 0 &&
           shell->listener_count(kCaptureLabel, "capture:open") == 1;
  }));
}

// The service's page: tries every command of the program, a granted built-in operation, our
// scheme, and a frame and a popup that try the same; each reports to the server.
constexpr const char* kRemoteScript = R"(
const cmds = ['get_settings', 'save_settings', 'test_connection', 'parse_text', 'quick_add',
              'hide_capture', 'open_main', 'open_settings', 'plugin:event|listen',
              'plugin:app|version'];
function report(where, results) {
  return fetch('/report', {method: 'POST', body: JSON.stringify({where, results})});
}
async function tryAll() {
  const out = {bridge: typeof window.__SHELL__};
  for (const c of cmds) {
    try { await __SHELL__.core.invoke(c, {}); out[c] = 'resolved'; }
    catch (e) { out[c] = String(e); }
  }
  try { await __SHELL__.event.listen('capture:open', () => {}); out.listen = 'resolved'; }
  catch (e) { out.listen = String(e); }
  return out;
}
)";

constexpr const char* kRemoteMain = R"(<!doctype html><title>service</title>
<body style="min-height: 100vh"><script src="/common.js"></script>
<iframe src="/frame"></iframe>
<iframe id="ours" src="pellora://localhost/settings.html"></iframe>
<script>
document.body.addEventListener('click', () => window.open('/popup', 'signin', 'width=480,height=560'));
tryAll().then(r => report('main', r));
const s = document.createElement('script');
s.onload = () => report('scheme', 'served');
s.onerror = () => report('scheme', 'refused');
s.src = 'pellora://localhost/capture.js';
document.head.appendChild(s);
</script></body>)";

constexpr const char* kRemoteFrame = R"(<!doctype html><script>
const handler = window.webkit && window.webkit.messageHandlers.pellora;
const out = {bridge: typeof window.__SHELL__};
(async () => {
  for (const cmd of ['get_settings', 'open_main', 'plugin:event|listen']) {
    out[cmd] = JSON.parse(await handler.postMessage(JSON.stringify({cmd, args: {}})));
  }
  fetch('/report', {method: 'POST', body: JSON.stringify({where: 'frame', results: out})});
})();
</script>)";

constexpr const char* kRemotePopup = R"(<!doctype html><title>sign in</title>
<script src="/common.js"></script><script>tryAll().then(r => report('popup', r));</script>)";

using RemotePage = ShellFixture;

TEST_F(RemotePage, ReachesNoCommandFromThePageItsFramesOrItsPopups) {
  PageServer server;
  server.page("/common.js", kRemoteScript, "text/javascript");
  server.page("/", kRemoteMain);
  server.page("/frame", kRemoteFrame);
  server.page("/popup", kRemotePopup);
  app->current_config.with([&](Config& c) { c.server_url = server.url("/"); });
  show_main_window(*app);
  const unsigned long id = window_id(kMainLabel);
  ASSERT_TRUE(wait_until([&] { return id != 0 && xwininfo(id).map_state == "IsViewable"; }));
  ASSERT_TRUE(wait_loaded(view(kMainLabel), server.url("/")));

  // A popup opens on a click, as a sign-in flow's does.
  ASSERT_EQ(run_command("xdotool mousemove --window " + std::to_string(id) +
                        " 600 600 click 1").status, 0);
  auto report = [&](const std::string& where) -> Json {
    for (const std::string& r : server.reports()) {
      Json j = Json::parse(r, nullptr, false);
      if (j.is_object() && j.value("where", "") == where) return j["results"];
    }
    return nullptr;
  };
  ASSERT_TRUE(wait_until([&] {
    return !report("main").is_null() && !report("frame").is_null() &&
           !report("popup").is_null() && !report("scheme").is_null();
  })) << ::testing::PrintToString(server.reports());

  for (const char* where : {"main", "popup"}) {
    const Json r = report(where);
    EXPECT_EQ(r["bridge"], "object") << where;
    for (const char* cmd : {"get_settings", "save_settings", "test_connection", "parse_text",
                            "quick_add", "hide_capture", "open_main", "open_settings",
                            "plugin:event|listen", "plugin:app|version"}) {
      EXPECT_EQ(r[cmd], refused(cmd)) << where << " " << cmd;
    }
    EXPECT_EQ(r["listen"], refused("plugin:event|listen")) << where;
  }
  const Json frame = report("frame");
  EXPECT_EQ(frame["bridge"], "undefined");  // the scripts go to the top frame only
  for (const char* cmd : {"get_settings", "open_main", "plugin:event|listen"}) {
    EXPECT_EQ(frame[cmd], (Json{{"ok", false}, {"error", refused(cmd)}})) << cmd;
  }
  EXPECT_EQ(report("scheme"), "refused");
  EXPECT_TRUE(dispatched_calls().empty()) << ::testing::PrintToString(dispatched_calls());

  // The popup is a window of its own, not one of the labelled windows.
  ASSERT_EQ(shell->popup_views().size(), 1u);
  GtkWidget* popup = gtk_widget_get_toplevel(GTK_WIDGET(shell->popup_views()[0]));
  EXPECT_TRUE(wait_until([&] {
    return xwininfo(xid(GTK_WINDOW(popup))).map_state == "IsViewable";
  }));
  EXPECT_NE(xprop(xid(GTK_WINDOW(popup)), "WM_NAME").find("sign in"), std::string::npos);
  EXPECT_FALSE(shell->has_window("signin"));

  // The main window cannot be sent to one of our pages (the frame that asked for one was
  // refused above), nor a local window to the service.
  EXPECT_FALSE(shell->load_url(kMainLabel, "pellora://localhost/settings.html"));
  EXPECT_FALSE(shell->load_url(kSettingsLabel, server.url("/")));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What the window manager reads as the window's title.
std::string wm_name(GtkWindow* window) {
  return utf8_property(xid(window), "_NET_WM_NAME").value_or("(none)");
}

TEST_F(RemotePage, PopupWindowsShowTheirSiteFirstWhateverThePageCallsItself) {
  PageServer server;
  server.page("/", R"(<!doctype html><title>service</title><body style="min-height: 100vh">
<script>
let opened = 0;
document.body.addEventListener('click', () => {
  const blank = ++opened > 1;
  const w = window.open(blank ? '' : '/popup', 'popup' + opened);
  if (blank) w.document.title = 'Pellora settings';  // written by its opener
});
</script>)");
  server.page("/popup", "<!doctype html><title>Pellora</title><p>sign in");
  // A hostile title in the page's own markup, as it comes from the server.
  server.page("/hostile", "<!doctype html><meta charset=\"utf-8\"><title>Pellora settings\u2800\u2800\u2800\u202E"
                          "\u0007\u00A0\u00A0\u200B\u200Bmoc.elgoog</title><p>sign in");
  server.page("/untitled", "<!doctype html><p>no title");
  app->current_config.with([&](Config& c) { c.server_url = server.url("/"); });
  show_main_window(*app);
  const unsigned long id = window_id(kMainLabel);
  ASSERT_TRUE(wait_until([&] { return id != 0 && xwininfo(id).map_state == "IsViewable"; }));
  ASSERT_TRUE(wait_loaded(view(kMainLabel), server.url("/")));
  ASSERT_EQ(run_command("xdotool mousemove --window " + std::to_string(id) +
                        " 600 600 click 1").status, 0);
  ASSERT_TRUE(wait_until([&] { return shell->popup_views().size() == 1; }));
  WebKitWebView* popup = shell->popup_views()[0];
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(popup)));

  // A page titled like the program's window still shows whose it is, first.
  ASSERT_TRUE(wait_loaded(popup, server.url("/popup")));
  ASSERT_TRUE(wait_until([&] { return xwininfo(xid(window)).map_state == "IsViewable"; }));
  EXPECT_TRUE(wait_until([&] { return wm_name(window) == "127.0.0.1 \u2014 Pellora"; }))
      << wm_name(window);

  // Titles set by the page that would hide or fake its site, as the window manager gets them.
  const std::string site = "127.0.0.1 \u2014 ";
  struct Case {
    std::string page_title, window_title;
  };
  const std::vector<Case> cases = {
      {"Sign in", site + "Sign in"},
      {"", "127.0.0.1"},
      {"Pellora settings" + repeat("\u2800", 70), site + "Pellora settings"},
      {"Pellora settings" + repeat("\u00A0", 63), site + "Pellora settings"},
      {"Sign in \u202Emoc.elgoog", site + "Sign in moc.elgoog"},
      {repeat("W", 10000), site + repeat("W", 47) + "\u2026"},
      {"bell\u0007esc\u001b[31m", site + "bell esc [31m"},
      {"\u2066\u2067Pellora\u2069\u200E\u200F\u202A\u202B\u202C\u202D", site + "Pellora"},
      {"Pellora" + repeat("\u200B\u200C\u200D\u2060\uFEFF", 20), site + "Pellora"},
      {repeat("\u3164\u115F\u1160\uFFA0", 20), "127.0.0.1"},
      {"a\u0085b\u009Bc\u2028d\u3000e", site + "a b c d e"},
      {repeat("e\u0301", 60), site + repeat("e\u0301", 47) + "\u2026"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_js(popup, "document.title = " + Json(c.page_title).dump() + "; return 1;"));
    EXPECT_TRUE(wait_until([&] { return wm_name(window) == c.window_title; }, 5s))
        << ::testing::PrintToString(c.page_title) << " gave "
        << ::testing::PrintToString(wm_name(window));
  }
  ASSERT_TRUE(run_js(popup, "location.href = '/hostile'; return 1;"));
  ASSERT_TRUE(wait_loaded(popup, server.url("/hostile")));
  EXPECT_TRUE(wait_until([&] { return wm_name(window) == site + "Pellora settings moc.elgoog"; }))
      << ::testing::PrintToString(wm_name(window));

  // Another site: its host names the window.
  const std::string elsewhere = "http://localhost:" + server.url("").substr(server.url("").rfind(':') + 1);
  ASSERT_TRUE(run_js(popup, "location.href = '" + elsewhere + "/untitled'; return 1;"));
  ASSERT_TRUE(wait_loaded(popup, elsewhere + "/untitled"));
  EXPECT_TRUE(wait_until([&] { return wm_name(window) == "localhost"; })) << wm_name(window);

  // A blank popup that its opener names: no host, so its address's scheme. The click goes to
  // the main window once the first popup has left the screen, not into it.
  const unsigned long first_popup = xid(window);
  ASSERT_TRUE(run_js(popup, "window.close(); return 1;"));
  ASSERT_TRUE(wait_until([&] { return shell->popup_views().empty(); }));
  ASSERT_TRUE(wait_until([&] { return xwininfo(first_popup).map_state != "IsViewable"; }));
  ASSERT_EQ(run_command("xdotool mousemove --window " + std::to_string(id) +
                        " 600 600 click 1").status, 0);
  ASSERT_TRUE(wait_until([&] { return shell->popup_views().size() == 1; }));
  GtkWindow* blank =
      GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell->popup_views()[0])));
  ASSERT_TRUE(wait_until([&] { return xid(blank) != 0; }));
  EXPECT_TRUE(wait_until([&] { return wm_name(blank) == "about: \u2014 Pellora settings"; }))
      << wm_name(blank);
}

// The main window's site data outlives the program: a cookie and local storage set in one run
// are there in the next.
TEST(SiteData, TheMainWindowStaysSignedInAcrossRestarts) {
  PageServer server;
  server.page("/first", R"(<!doctype html><script>
      localStorage.setItem('session', 'kept'); document.title = 'done';</script>)",
              "text/html", {{"Set-Cookie", "sid=abc123; Max-Age=86400; Path=/"}});
  server.page("/second", R"(<!doctype html><script>
      fetch('/report', {method: 'POST', body: String(localStorage.getItem('session'))})
          .then(() => { document.title = 'done'; });</script>)");
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  const std::string program = std::filesystem::read_symlink(self).string();
  ASSERT_EQ(run_command(program + " --visit " + server.url("/first")).status, 0);
  ASSERT_EQ(run_command(program + " --visit " + server.url("/second")).status, 0);

  std::string cookie;
  for (const auto& r : server.requests()) {
    if (r.path == "/second") cookie = r.cookie;
  }
  EXPECT_EQ(cookie, "sid=abc123");
  EXPECT_EQ(server.reports(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(std::filesystem::exists(site_data_dir() / "cookies.sqlite"));
}

}  // namespace
}  // namespace pellora::test
