// The tray's texts: shortening, elapsed time, the menu and tooltip of every snapshot shape, the
// RFC 3339 reader and the running-timer choice.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/runtime.h"
#include "fixture.h"
#include "tray/refresh.h"
#include "tray/tray_menu.h"

namespace pellora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Concatenates unit n times. The tests use it to build texts of a known character count, including
// multi-byte units.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// ---- truncate_chars -----------------------------------------------------------------------

TEST(TruncateChars, Table) {
  // Per the cases, the limit counts Unicode characters after trimming white space, including
  // no-break and ideographic spaces. A text over the limit keeps limit minus one characters plus
  // one ellipsis, so the result never exceeds the limit: 41 b's at limit 40 become 39 b's and the
  // ellipsis.
  const std::string s40 = repeat("a", 40);
  const std::string s41 = repeat("b", 41);
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {s40, 40, s40},
      {s41, 40, repeat("b", 39) + "\u2026"},
      {"  padded\t\n", 20, "padded"},                           // trimmed before counting
      {"\u00A0\u2003x\u3000", 20, "x"},                         // Unicode white space
      {" " + s40 + " ", 40, s40},                               // blanks do not count
      {repeat("\U0001F600", 21), 20, repeat("\U0001F600", 19) + "\u2026"},  // one char each
      {repeat("\u00E9", 20), 20, repeat("\u00E9", 20)},         // chars, not bytes
      {"   ", 20, ""},
      {"", 20, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.limit), c.out) << c.in;
  // The same rule holds at a larger limit: 300 x's at limit 240 give 239 x's plus the ellipsis.
  EXPECT_EQ(truncate_chars(repeat("x", 300), 240), repeat("x", 239) + "\u2026");
}

// ---- format_elapsed -----------------------------------------------------------------------

UtcTime utc(system_clock::time_point t) {
  // Splits a time point into whole seconds, floored toward the past, and a nanosecond remainder,
  // the shape parse_rfc3339 returns. Flooring keeps subsec in [0, 1 s) even before the epoch.
  UtcTime u;
  u.seconds = floor<seconds>(t);
  u.subsec = duration_cast<nanoseconds>(t - u.seconds);
  return u;
}

// Elapsed time counts whole seconds. Under an hour it shows minutes only, and from 60 minutes on
// it shows hours plus zero-padded minutes, with hours unbounded (48h 00m). Any start in the future
// gives 0m.
TEST(FormatElapsed, Table) {
  const system_clock::time_point now = sys_days{year{2024} / 5 / 1} + 12h;
  struct Case {
    nanoseconds ago;
    std::string out;
  } cases[] = {
      {0s, "0m"},
      {59s, "0m"},
      {60s, "1m"},
      {59min + 59s, "59m"},
      {60min, "1h 00m"},
      {65min, "1h 05m"},
      {600min, "10h 00m"},
      {48h, "48h 00m"},
      {-30min, "0m"},                          // a start in the future
      {-59500ms, "0m"},                        // -59.5 s truncates to -59
      {3599s + 999999999ns, "59m"},            // whole seconds only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_elapsed(utc(now - duration_cast<system_clock::duration>(c.ago)), now), c.out)
        << c.ago.count();
  }
  // With no start time the text is empty, which the menu shows as an empty tail after the
  // separator.
  EXPECT_EQ(format_elapsed(std::nullopt, now), "");

  // The fraction of the start counts: 1 h minus half a second is still 59m.
  UtcTime start = utc(now - 1h);
  start.subsec = 500ms;
  EXPECT_EQ(format_elapsed(start, now), "59m");

  // Any four-digit year, without overflow.
  UtcTime ancient;
  // The clock sits at 12:00 and this start at midnight, so the difference is a whole number of
  // hours and the minutes read 00. The expected hours are computed the same way, so only the
  // absence of overflow is checked.
  ancient.seconds = sys_days{year{1} / 1 / 1};
  const auto hours_since = duration_cast<hours>(floor<seconds>(now) - ancient.seconds).count();
  EXPECT_EQ(format_elapsed(ancient, now), std::to_string(hours_since) + "h 00m");
}

// ---- Menu and tooltip ---------------------------------------------------------------------

struct MenuText {
  std::string status;
  bool status_enabled;
  std::string timer;
  bool timer_enabled;
};

// Picks the text and enabled flag of the status entry (0) and the timer entry (1).
MenuText texts(const MenuModel& m) {
  return {m.entries.at(0).text, m.entries.at(0).enabled, m.entries.at(1).text,
          m.entries.at(1).enabled};
}

// Builds menus against a manual clock, so elapsed times are fixed offsets from clock.system_now().
class TrayMenuTest : public ::testing::Test {
 protected:
  // Every timer gets id 42. ago says how long before the clock's time it started, and nullopt
  // leaves started_at empty.
  RunningTimer timer(std::string title, bool mine, std::optional<nanoseconds> ago) {
    RunningTimer t;
    t.id = "42";
    t.title = std::move(title);
    t.mine = mine;
    if (ago) t.started_at = utc(clock.system_now() - duration_cast<system_clock::duration>(*ago));
    return t;
  }
  MenuModel menu(const TrayState& s, std::string_view hotkey = "Ctrl+Alt+Space") {
    return tray_menu_for(s, hotkey, clock);
  }
  ManualClock clock;
};

// The layout is status (disabled), the timer action whose last argument is built from the next
// task's id ("start 7"), a separator, capture with the hotkey after a tab, open, settings, a
// separator and quit. Index 3 is therefore the capture entry.
TEST_F(TrayMenuTest, FullMenuLayout) {
  TrayState s;
  s.next = NextTask{"7", "Write report", ""};
  const MenuModel m = menu(s);
  const MenuModel expected{{
      MenuEntry::item("status", "Next: Write report", false),
      MenuEntry::item("timer", "Start timer: Write report", true, "start 7"),
      MenuEntry::separator(),
      MenuEntry::item("capture", "Quick capture\tCtrl+Alt+Space", true),
      MenuEntry::item("open", "Open Pellora", true),
      MenuEntry::item("settings", "Settings\u2026", true),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quit Pellora", true),
  }};
  EXPECT_EQ(m, expected);
  // The hotkey text is shown verbatim, also when empty.
  EXPECT_EQ(menu(s, "").entries[3].text, "Quick capture\t");
  EXPECT_EQ(menu(s, " ctrl + k ").entries[3].text, "Quick capture\t ctrl + k ");
}

// Each case pairs a snapshot with the expected status and timer entries and the tooltip. The cases
// fix these limits: the offline message is cut to 48 characters (60 m's become 47 plus an
// ellipsis), a running title to 40 after trimming, a next title to 40 when a reason follows and 44
// when none does, the reason to 20, and the title in the start action to 36.
TEST_F(TrayMenuTest, SnapshotShapes) {
  const std::string long_msg = repeat("m", 60);
  const std::string t40 = repeat("t", 40);
  const std::string t41 = repeat("u", 41);
  const std::string t45 = repeat("v", 45);

  struct Case {
    const char* name;
    TrayState state;
    MenuText expected;
    std::string tooltip;
  };
  TrayState token_missing;
  token_missing.token_missing = true;
  TrayState offline;
  offline.offline = long_msg;
  TrayState mine;
  mine.running = timer("Deep work", true, 65min);
  TrayState no_start;
  no_start.running = timer("Deep work", true, std::nullopt);
  TrayState future;
  future.running = timer("Deep work", true, -5min);
  TrayState other;
  other.running = timer("Deep work", false, 5min);
  TrayState empty;
  TrayState with_reason;
  with_reason.next = NextTask{"1", t45, "Due today because it is late"};
  TrayState blank_reason;
  // A reason of only blanks trims to nothing, yet the status still gets the empty "  ()" suffix.
  blank_reason.next = NextTask{"1", "Plan", "   "};
  TrayState no_reason;
  no_reason.next = NextTask{"1", t45, ""};
  TrayState running_40;
  running_40.running = timer(" " + t40 + " ", true, 0s);
  TrayState running_41;
  running_41.running = timer(t41, false, 0s);
  TrayState both;  // running wins over next; token_missing over everything
  both.running = timer("R", true, 1min);
  both.next = NextTask{"1", "N", ""};
  // With every field set, token_missing takes the status line and disables the timer entry. The
  // timer text and the tooltip still come from the running timer.
  TrayState all = both;
  all.token_missing = true;
  all.offline = "down";

  // The status entry is enabled only when the token is missing. The timer entry is enabled when a
  // running timer or a next task is shown and neither offline nor token_missing applies. The
  // tooltip names a running timer whenever one is set; otherwise it is the product name alone.
  const Case cases[] = {
      {"token missing", token_missing,
       {"Add a device token in Settings\u2026", true, "Start timer", false}, "Pellora"},
      {"offline", offline,
       {"Offline: " + repeat("m", 47) + "\u2026", false, "Start timer", false}, "Pellora"},
      {"mine 65 min", mine,
       {"\u25CF Deep work  \u00B7  1h 05m", false, "Stop timer", true},
       "Pellora \u2014 Deep work \u00B7 1h 05m"},
      {"no start time", no_start,
       {"\u25CF Deep work  \u00B7  ", false, "Stop timer", true}, "Pellora \u2014 Deep work \u00B7 "},
      {"future start", future,
       {"\u25CF Deep work  \u00B7  0m", false, "Stop timer", true},
       "Pellora \u2014 Deep work \u00B7 0m"},
      {"other client", other,
       {"\u25CF Deep work  \u00B7  5m", false, "Timer running in another client \u2014 open Pellora",
        true},
       "Pellora \u2014 Deep work \u00B7 5m"},
      {"nothing", empty, {"Nothing on deck", false, "Start timer", false}, "Pellora"},
      {"reason", with_reason,
       {"Next: " + repeat("v", 39) + "\u2026  (Due today because i\u2026)", false,
        "Start timer: " + repeat("v", 35) + "\u2026", true},
       "Pellora"},
      {"blank reason", blank_reason, {"Next: Plan  ()", false, "Start timer: Plan", true}, "Pellora"},
      {"no reason", no_reason,
       {"Next: " + repeat("v", 43) + "\u2026", false, "Start timer: " + repeat("v", 35) + "\u2026",
        true},
       "Pellora"},
      {"title of 40", running_40,
       {"\u25CF " + t40 + "  \u00B7  0m", false, "Stop timer", true},
       "Pellora \u2014 " + t40 + " \u00B7 0m"},
      {"title of 41", running_41,
       {"\u25CF " + repeat("u", 39) + "\u2026  \u00B7  0m", false,
        "Timer running in another client \u2014 open Pellora", true},
       "Pellora \u2014 " + repeat("u", 39) + "\u2026 \u00B7 0m"},
      {"running and next", both, {"\u25CF R  \u00B7  1m", false, "Stop timer", true},
       "Pellora \u2014 R \u00B7 1m"},
      {"every field", all,
       {"Add a device token in Settings\u2026", true, "Stop timer", false}, "Pellora \u2014 R \u00B7 1m"},
  };
  for (const auto& c : cases) {
    const MenuText got = texts(menu(c.state));
    EXPECT_EQ(got.status, c.expected.status) << c.name;
    EXPECT_EQ(got.status_enabled, c.expected.status_enabled) << c.name;
    EXPECT_EQ(got.timer, c.expected.timer) << c.name;
    EXPECT_EQ(got.timer_enabled, c.expected.timer_enabled) << c.name;
    EXPECT_EQ(tray_tooltip_for(c.state, clock), c.tooltip) << c.name;
  }
}

// ---- apply_tray_state ---------------------------------------------------------------------

class ApplyTrayStateTest : public TrayFixture {};

// apply_tray_state sets the menu before the tooltip, builds the menu with the hotkey from the
// current config, and stores the snapshot as given.
TEST_F(ApplyTrayStateTest, SetsMenuThenTooltipAndStores) {
  app->current_config.with([](Config& c) { c.hotkey = "Alt+F1"; });
  TrayState s;
  s.next = NextTask{"1", "Plan", ""};
  apply_tray_state(*app, s);
  EXPECT_EQ(platform.actions(),
            (std::vector<std::string>{"tray_menu pellora", "tray_tooltip pellora Pellora"}));
  ASSERT_TRUE(platform.tray_menu());
  EXPECT_EQ(platform.tray_menu()->entries[3].text, "Quick capture\tAlt+F1");
  EXPECT_EQ(app->tray_store.snapshot(), s);
}

// When the platform reports no tray icon, no menu or tooltip call is recorded, yet the snapshot is
// still stored.
TEST_F(ApplyTrayStateTest, MissingIconStillStoresTheSnapshot) {
  platform.set_tray_icon(kTrayIconId, false);
  TrayState s;
  s.token_missing = true;
  apply_tray_state(*app, s);
  EXPECT_TRUE(platform.actions().empty());
  EXPECT_EQ(app->tray_store.snapshot(), s);
}

// A refused tooltip call does not undo the menu already set, and the snapshot is still stored.
TEST_F(ApplyTrayStateTest, FailedTooltipKeepsMenuAndSnapshot) {
  platform.fail("tray_tooltip", "tooltip refused");
  TrayState s;
  s.token_missing = true;
  apply_tray_state(*app, s);
  ASSERT_TRUE(platform.tray_menu());
  EXPECT_EQ(platform.tray_menu()->entries[0].text, "Add a device token in Settings\u2026");
  EXPECT_EQ(app->tray_store.snapshot(), s);
}

// A refused menu leaves no menu recorded, while the tooltip reads the product name and the
// snapshot is still stored.
TEST_F(ApplyTrayStateTest, FailedMenuKeepsTooltipAndSnapshot) {
  platform.fail("tray_menu", "menu refused");
  TrayState s;
  s.offline = "Server timed out: x";
  apply_tray_state(*app, s);
  EXPECT_EQ(platform.tray_menu_count(), 0u);
  EXPECT_EQ(platform.tray_tooltip(), "Pellora");
  EXPECT_EQ(app->tray_store.snapshot(), s);
}

// ---- RFC 3339 -----------------------------------------------------------------------------

TEST(Rfc3339, AcceptsAndConverts) {
  // Offsets are subtracted to reach UTC: 09:30+02:00 is 07:30Z, 00:30-01:15 is 01:45Z, and
  // midnight at +23:59 falls 23h 59m before the base day. T, Z or a space may stand in either
  // case. A fraction keeps at most nine digits and drops the rest, and 23:59:60 rolls over into
  // the next midnight.
  const sys_seconds base = sys_days{year{2024} / 5 / 1};
  struct Case {
    const char* text;
    sys_seconds seconds;
    nanoseconds subsec;
  } cases[] = {
      {"2024-05-01T09:30:00+02:00", base + 7h + 30min, 0ns},
      {"2024-05-01 09:30:00Z", base + 9h + 30min, 0ns},
      {"2024-05-01t09:30:00z", base + 9h + 30min, 0ns},
      {"2024-05-01T09:30:00.5Z", base + 9h + 30min, 500ms},
      {"2024-05-01T09:30:00.123456789123Z", base + 9h + 30min, 123456789ns},
      {"2024-05-01T00:30:00-01:15", base + 1h + 45min, 0ns},
      {"2024-05-01T00:00:00+23:59", base - 23h - 59min, 0ns},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}, 0ns},
      {"0001-01-01T00:00:00Z", sys_days{year{1} / 1 / 1}, 0ns},
      {"2016-12-31T23:59:60Z", sys_days{year{2017} / 1 / 1}, 0ns},  // leap second
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->subsec, c.subsec) << c.text;
  }
}

// Input is rejected for missing seconds or offset, trailing text, an offset without a colon or
// minutes, an empty fraction, a year that is not four digits, a sign, single-digit fields, other
// separators, hour 24, minute 60, second 61, a day the month lacks, offset hour 24 or minute 60,
// and date-only or empty text.
TEST(Rfc3339, Rejects) {
  for (const char* text : {
           "2024-05-01T09:30Z",           // no seconds
           "2024-05-01T09:30:00",         // no offset
           "2024-05-01T09:30:00Z ",       // something after
           "2024-05-01T09:30:00+0200",    // offset without colon
           "2024-05-01T09:30:00+02",      // short offset
           "2024-05-01T09:30:00.Z",       // empty fraction
           "24-05-01T09:30:00Z",          // two-digit year
           "+2024-05-01T09:30:00Z",
           "2024-5-01T09:30:00Z",
           "2024-05-01_09:30:00Z",
           "2024-05-01T24:00:00Z",
           "2024-05-01T09:60:00Z",
           "2024-05-01T09:30:61Z",
           "2023-02-29T00:00:00Z",        // no such day
           "2024-13-01T00:00:00Z",
           "2024-00-01T00:00:00Z",
           "2024-04-31T00:00:00Z",
           "2024-05-01T00:00:00+24:00",
           "2024-05-01T00:00:00+01:60",
           "",
           "2024-05-01",
       }) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

// ---- Choosing the running timer and the next task -----------------------------------------

Json parse(const char* text) { return Json::parse(text); }

// The arguments are the in-progress list, the current-work list and the remembered actor id. An
// item the user owns wins over others in either list. Among other clients' timers the in-progress
// list is searched first, so a task in both lists comes from it. With no known owner, no timer
// counts as the user's.
TEST(ChooseRunningTimer, Rules) {
  const std::optional<std::string> me = "actor-me";
  // The same task in both lists: found in the tasks in progress first.
  {
    auto t = choose_running_timer(
        parse(R"({"items":[{"id":"d1","title":"Doing","running_timer":{"actor_id":"x"}}]})"),
        parse(R"({"items":[{"id":"d1","title":"Now","running_timer":{"actor_id":"x"}}]})"), me);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->title, "Doing");
    EXPECT_FALSE(t->mine);
  }
  // Another client's timer in progress, the user's own in the current work: the own one wins.
  {
    auto t = choose_running_timer(
        parse(R"({"items":[{"id":"o","title":"Other","running_timer":{"actor_id":"x"}}]})"),
        parse(R"({"items":[{"id":"m","title":"Mine","running_timer":{"actor_id":"actor-me",
                 "started_at":"2024-05-01T09:30:00Z"}}]})"),
        me);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "m");
    EXPECT_TRUE(t->mine);
    EXPECT_TRUE(t->started_at);
  }
  // Unknown owner: nothing is the user's.
  {
    auto t = choose_running_timer(
        Json(nullptr),
        parse(R"({"items":[{"id":"a","running_timer":{"actor_id":"actor-me"}},
                           {"id":"b","running_timer":{"actor_id":"actor-me"}}]})"),
        std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "a");
    EXPECT_FALSE(t->mine);
  }
  // null is no timer; {} is another client's timer without a start; odd members count as absent.
  {
    // The null timer and the string item are skipped, and the third item counts. Its non-string
    // id, title and actor and its unreadable start give an empty id, "(untitled)", no start and
    // not mine.
    auto t = choose_running_timer(
        parse(R"({"items":[{"id":"n","running_timer":null},"junk",
                           {"id":5,"title":7,"running_timer":{"actor_id":5,"started_at":"bad"}}]})"),
        Json(nullptr), me);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "");
    EXPECT_EQ(t->title, "(untitled)");
    EXPECT_FALSE(t->started_at);
    EXPECT_FALSE(t->mine);
  }
  // An empty running-timer object: another client's timer without a start time.
  {
    auto t = choose_running_timer(parse(R"({"items":[{"id":"e","title":"E","running_timer":{}}]})"),
                                  Json(nullptr), me);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (RunningTimer{"e", "E", std::nullopt, false}));
  }
  // Two timers of other clients, none in progress: the first of the current work.
  {
    auto t = choose_running_timer(
        parse(R"({"items":[{"id":"d","title":"No timer"}]})"),
        parse(R"({"items":[{"id":"a","running_timer":{"actor_id":"x"}},
                           {"id":"b","running_timer":{"actor_id":"y"}}]})"),
        me);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "a");
  }
  // Documents without an items array yield no timer, here items as an object and a whole document
  // that is an array.
  EXPECT_FALSE(choose_running_timer(parse(R"({"items":{}})"), parse(R"([1,2])"), me));
}

// The first element of items is copied unchanged, blank padding included. A non-object element
// gives an empty id, "(untitled)" and an empty reason. An empty or non-array items, or a null
// document, gives no next task.
TEST(ChooseNextTask, FirstItemWhateverItHolds) {
  auto n = choose_next_task(parse(R"({"items":[{"id":"1","title":"  Plan ","reason":"Due"},{}]})"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (NextTask{"1", "  Plan ", "Due"}));  // copied unchanged
  n = choose_next_task(parse(R"({"items":[42]})"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (NextTask{"", "(untitled)", ""}));
  EXPECT_FALSE(choose_next_task(parse(R"({"items":[]})")));
  EXPECT_FALSE(choose_next_task(parse(R"({"items":"x"})")));
  EXPECT_FALSE(choose_next_task(Json(nullptr)));
}

}  // namespace
}  // namespace pellora
