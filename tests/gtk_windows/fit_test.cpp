// Windows on screens that are small for them, under a window manager (openbox) with a panel that
// reserves a strip of the screen: each window and its frame lie inside the work area, at the
// window's table size where that fits, else at the largest size that fits (never below its
// minimum), centred on the work area. Run on several screen sizes (tests/gtk_windows/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include "fixture.h"
#include "page_server.h"
#include "shell/gtk/window_state/window_state.h"

namespace pellora::test {
namespace {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

std::vector<int> numbers_after_equals(const std::string& text) {
  std::vector<int> out;
  const auto eq = text.find('=');
  if (eq == std::string::npos) return out;
  const std::regex number(R"(-?\d+)");
  for (std::sregex_iterator it(text.begin() + static_cast<long>(eq), text.end(), number), end;
       it != end; ++it) {
    out.push_back(std::stoi(it->str()));
  }
  return out;
}

// The work area of the current desktop, as the window manager announces it.
Box work_area() {
  const std::vector<int> n = numbers_after_equals(xprop(0, "_NET_WORKAREA"));
  if (n.size() < 4) return {};
  return {n[0], n[1], n[2], n[3]};
}

struct Frame {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// The frame the window manager has put around a window (nothing when it says nothing yet).
std::optional<Frame> frame_of(unsigned long id) {
  const std::vector<int> n = numbers_after_equals(xprop(id, "_NET_FRAME_EXTENTS"));
  if (n.size() != 4) return std::nullopt;
  return Frame{n[0], n[1], n[2], n[3]};
}

// The inner size `want` where its frame fits the area, else the largest that fits (a pixel
// short of the area, which some window managers take for a maximised window), not below `min`.
std::pair<int, int> fitted(const Box& area, const Frame& f, std::pair<int, int> want,
                           std::pair<int, int> min) {
  auto fit = [](int w, int room, int m) { return std::max(w <= room ? w : room - 1, m); };
  return {fit(want.first, area.width - f.left - f.right, min.first),
          fit(want.second, area.height - f.top - f.bottom, min.second)};
}

// A shown, framed window: its frame box, inner size, and that it is centred on the work area.
struct Placed {
  Box frame;
  int width = 0, height = 0;
};

Placed placed(unsigned long id) {
  const XGeometry g = xwininfo(id);
  const Frame f = frame_of(id).value_or(Frame{});
  return {{g.x - f.left, g.y - f.top, g.width + f.left + f.right, g.height + f.top + f.bottom},
          g.width, g.height};
}

void expect_inside_and_centred(const Placed& p, const Box& area) {
  EXPECT_GE(p.frame.x, area.x);
  EXPECT_GE(p.frame.y, area.y);
  EXPECT_LE(p.frame.x + p.frame.width, area.x + area.width);
  EXPECT_LE(p.frame.y + p.frame.height, area.y + area.height);
  EXPECT_NEAR(p.frame.x, area.x + (area.width - p.frame.width) / 2, 1);
  EXPECT_NEAR(p.frame.y, area.y + (area.height - p.frame.height) / 2, 1);
}

bool shown_framed(unsigned long id) {
  return id != 0 && xwininfo(id).map_state == "IsViewable" && frame_of(id).has_value();
}

// Waits until the window manager has let the window settle where and how large it is.
void settle(unsigned long id) {
  XGeometry last = xwininfo(id);
  for (int i = 0; i < 50; ++i) {
    pump_for(std::chrono::milliseconds(60));
    const XGeometry now = xwininfo(id);
    if (now.x == last.x && now.y == last.y && now.width == last.width &&
        now.height == last.height) {
      return;
    }
    last = now;
  }
}

bool maximised(unsigned long id) {
  return xprop(id, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED") != std::string::npos;
}

// Resets the shell when it goes out of scope: declared after a store, it ends the shell first.
struct ShellBefore {
  std::unique_ptr<gtk::WindowShell>& shell;
  ~ShellBefore() { shell.reset(); }
};

using FitsTheWorkArea = ShellFixture;

TEST_F(FitsTheWorkArea, SettingsWindowFitsCentredAndItsPageScrollsToItsButtons) {
  const Box area = work_area();
  ASSERT_GT(area.width, 0);
  open_settings_window(*app);
  const unsigned long id = window_id(kSettingsLabel);
  ASSERT_TRUE(wait_until([&] { return shown_framed(id); }));
  settle(id);
  const Frame frame = *frame_of(id);
  const Placed p = placed(id);
  const auto [width, height] = fitted(area, frame, {540, 760}, {440, 520});
  EXPECT_EQ(p.width, width);
  EXPECT_EQ(p.height, height);
  if (area.height >= 760 + frame.top + frame.bottom) {
    EXPECT_EQ(p.height, 760);
  }
  expect_inside_and_centred(p, area);

  // The buttons and the status line can be scrolled to with the mouse wheel.
  WebKitWebView* page = view(kSettingsLabel);
  ASSERT_TRUE(wait_loaded(page, "pellora://localhost/settings.html"));
  ASSERT_TRUE(wait_until([&] {
    return run_js(page, "return document.getElementById('meta').textContent;").value_or(Json("")) != "";
  }));
  ASSERT_TRUE(run_js(page, "document.getElementById('msg').textContent = 'Saved, but: x'; return 1;"));
  const std::string reachable =
      "const fits = (e) => { const r = e.getBoundingClientRect(); "
      "return r.top >= 0 && r.bottom <= innerHeight; };"
      "return fits(document.querySelector('.btn.primary')) && fits(document.getElementById('test'))"
      " && fits(document.getElementById('msg'));";
  for (int i = 0; i < 20 && run_js(page, reachable).value_or(false) != true; ++i) {
    run_command("xdotool mousemove --window " + std::to_string(id) + " 200 200 click 5");
    pump_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(run_js(page, reachable).value_or(false), true)
      << run_js(page, "return [innerHeight, document.scrollingElement.scrollTop, "
                      "document.getElementById('msg').getBoundingClientRect().bottom];")
             .value_or(Json());
}

TEST_F(FitsTheWorkArea, CaptureWindowIsCentredOnTheWorkAreaEachTimeItIsShown) {
  const Box area = work_area();
  ASSERT_GT(area.width, 0);
  ASSERT_TRUE(create_capture_window(*app));
  for (int showing = 0; showing < 2; ++showing) {
    show_capture_window(*app);
    const unsigned long id = window_id(kCaptureLabel);
    // Undecorated: some window managers tell no frame for it.
    ASSERT_TRUE(wait_until([&] { return id != 0 && xwininfo(id).map_state == "IsViewable"; }));
    settle(id);
    const Placed p = placed(id);
    EXPECT_EQ(std::vector<int>({p.frame.width, p.frame.height}), std::vector<int>({640, 176}));
    expect_inside_and_centred(p, area);
    // Moved away by the user, then hidden: the next showing centres it again.
    ASSERT_EQ(run_command("xdotool windowmove " + std::to_string(id) + " 0 0").status, 0);
    ASSERT_TRUE(wait_until([&] { return xwininfo(id).x == 0; }));
    hide_capture_window(*app);
    ASSERT_TRUE(wait_until([&] { return xwininfo(id).map_state == "IsUnMapped"; }));
  }
}

TEST_F(FitsTheWorkArea, MainWindowFitsUnmaximisedAndItsKeptSizeIsFittedToo) {
  PageServer server;
  server.page("/", "<!doctype html><title>service</title>");
  app->current_config.with([&](Config& c) { c.server_url = server.url("/"); });
  const std::filesystem::path file = site_data_dir() / "fit-test" / ".window-state.json";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::remove(file);
  const Box area = work_area();
  ASSERT_GT(area.width, 0);

  auto saved_state = [&]() -> std::optional<gtk::WindowState> {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto states = gtk::parse_window_states(text);
    if (!states || !states->count("main")) return std::nullopt;
    return states->at("main");
  };

  // No kept state: the table's size, or the largest that fits.
  {
    gtk::WindowStateStore store(file, {});
    ShellBefore first(shell);
    make_shell(&store);
    show_main_window(*app);
    const unsigned long id = window_id(kMainLabel);
    ASSERT_TRUE(wait_until([&] { return shown_framed(id); }));
    settle(id);
    EXPECT_FALSE(maximised(id)) << xprop(id, "_NET_WM_STATE");
    const Frame frame = *frame_of(id);
    const Placed p = placed(id);
    const auto [width, height] = fitted(area, frame, {1280, 820}, {720, 480});
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    expect_inside_and_centred(p, area);

    ASSERT_TRUE(store.save(kStateStoreFlags));
    const auto s = saved_state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->maximized);
    EXPECT_EQ(s->width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(s->height, static_cast<std::uint32_t>(height));
  }

  // A kept size from a larger screen: fitted the same way and centred on the work area.
  {
    gtk::WindowState big;
    big.width = 1360;
    big.height = 1000;
    big.x = 4;
    big.y = 4;
    std::ofstream(file) << gtk::serialize_window_states({{"main", big}});
    gtk::WindowStateStore store(file, {});
    ShellBefore first(shell);
    make_shell(&store);
    show_main_window(*app);
    const unsigned long id = window_id(kMainLabel);
    ASSERT_TRUE(wait_until([&] { return shown_framed(id); }));
    settle(id);
    EXPECT_FALSE(maximised(id)) << xprop(id, "_NET_WM_STATE");
    const Placed p = placed(id);
    const auto [width, height] = fitted(area, *frame_of(id), {1360, 1000}, {720, 480});
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    expect_inside_and_centred(p, area);
  }

  // A kept size and place that fit are restored as they were.
  {
    gtk::WindowState small;
    small.width = 800;
    small.height = 500;
    small.x = 30;
    small.y = 40;
    std::ofstream(file) << gtk::serialize_window_states({{"main", small}});
    gtk::WindowStateStore store(file, {});
    ShellBefore first(shell);
    make_shell(&store);
    show_main_window(*app);
    const unsigned long id = window_id(kMainLabel);
    ASSERT_TRUE(wait_until([&] { return shown_framed(id); }));
    settle(id);
    const Placed p = placed(id);
    EXPECT_EQ(std::vector<int>({p.frame.x, p.frame.y, p.width, p.height}),
              std::vector<int>({30, 40, 800, 500}));
  }
}

}  // namespace
}  // namespace pellora::test
