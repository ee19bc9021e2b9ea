// The whole program against a bare GTK 3 + WebKitGTK 4.1 program (bare-webview), measured in
// one run on a private display and bus with a test panel and an unlocked keyring:
//   1. start: from the spawn to the tray icon registered with the panel and the first window
//      mapped (the capture window is built hidden before it); the bare program: to its one
//      window mapped;
//   2. hotkey: from the XTEST key press to the hidden capture window mapped and holding the
//      input focus (the bare program with --hotkey does the same for its hidden window): the
//      first press after a fresh start (each program started five times), and the median of
//      later presses;
//   3. memory: PSS (and RSS) of the whole process tree, web processes included, at idle;
//   4. wake-ups: voluntary context switches (a thread going to sleep, to be woken) of every
//      thread of the tree over 30 s of idle (one tray refresh among them), and over the first
//      18 s of those, which no loop's pass falls in; with --threads, by process and thread name.
// Each figure is printed with the ratio companion / bare. --first-press measures only the first
// press after start.
//
// Started outside the desktop test harness, the program starts itself again inside it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../private_desktop.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Display* g_dpy = nullptr;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_companion: %s\n", what.c_str());
  std::exit(1);
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// ---- Process tree ---------------------------------------------------------------------------

std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, pp] : parent) {
      if (pp == out[i]) out.push_back(pid);
    }
  }
  return out;
}

long kb_field(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

struct Memory {
  double pss_mib = 0, rss_mib = 0;
  int processes = 0;
};

Memory memory_of(pid_t root) {
  Memory m;
  for (pid_t pid : tree_of(root)) {
    const std::string base = "/proc/" + std::to_string(pid);
    m.pss_mib += kb_field(base + "/smaps_rollup", "Pss:") / 1024.0;
    m.rss_mib += kb_field(base + "/smaps_rollup", "Rss:") / 1024.0;
    ++m.processes;
  }
  return m;
}

std::string comm_of(const std::string& dir) {
  std::ifstream in(dir + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The switch counts of one thread. A voluntary switch is the thread going to sleep, so each one
// is a wake-up to come; an involuntary one is the thread preempted while it runs, which counts
// the machine's load rather than the program's wake-ups.
struct ThreadSwitches {
  std::string process, thread;  // their names (comm)
  long voluntary = 0, involuntary = 0;
};

// Every thread of the tree, keyed by process and thread id, so that a thread seen at both ends
// counts its difference.
std::map<std::string, ThreadSwitches> switches_of(pid_t root) {
  std::map<std::string, ThreadSwitches> out;
  for (pid_t pid : tree_of(root)) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string process = comm_of(base);
    const std::string task = base + "/task";
    if (DIR* d = opendir(task.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = task + "/" + e->d_name;
        ThreadSwitches& t = out[std::to_string(pid) + "/" + e->d_name];
        t.process = process;
        t.thread = comm_of(dir);
        t.voluntary = kb_field(dir + "/status", "voluntary_ctxt_switches:");
        t.involuntary = kb_field(dir + "/status", "nonvoluntary_ctxt_switches:");
      }
      closedir(d);
    }
  }
  return out;
}

// Wake-ups between two readings, by "process/thread" name, with the total under "".
struct Wakeups {
  std::map<std::string, long> voluntary, involuntary;
  long total() const { return voluntary.count("") ? voluntary.at("") : 0; }
  long preempted() const { return involuntary.count("") ? involuntary.at("") : 0; }
};

Wakeups wakeups_between(const std::map<std::string, ThreadSwitches>& a,
                        const std::map<std::string, ThreadSwitches>& b) {
  Wakeups w;
  for (const auto& [tid, now] : b) {
    auto it = a.find(tid);
    const long vol = now.voluntary - (it == a.end() ? 0 : it->second.voluntary);
    const long inv = now.involuntary - (it == a.end() ? 0 : it->second.involuntary);
    const std::string name = now.process + "/" + now.thread;
    w.voluntary[name] += vol;
    w.voluntary[""] += vol;
    w.involuntary[name] += inv;
    w.involuntary[""] += inv;
  }
  return w;
}

void print_threads(const char* who, const Wakeups& w) {
  std::vector<std::pair<long, std::string>> rows;
  for (const auto& [name, n] : w.voluntary) {
    if (!name.empty() && (n > 0 || w.involuntary.at(name) > 0)) rows.emplace_back(n, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [n, name] : rows) {
    std::printf("  %-9s %-40s %5ld   (preempted %ld)\n", who, name.c_str(), n,
                w.involuntary.at(name));
  }
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::this_thread::sleep_for(500ms);  // the web processes go with their parent
}

// ---- X ------------------------------------------------------------------------------------

std::string name_of(Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(g_dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

bool next_event(XEvent& ev, Clock::time_point deadline) {
  while (!XPending(g_dpy)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(g_dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
  XNextEvent(g_dpy, &ev);
  return true;
}

// Waits for a top-level window of that name to be mapped; returns it (0 on time-out).
Window wait_mapped(const std::string& name, Clock::time_point deadline) {
  XEvent ev;
  while (next_event(ev, deadline)) {
    if (ev.type == MapNotify && name_of(ev.xmap.window) == name) return ev.xmap.window;
  }
  return 0;
}

// Waits for top-level windows of each of these names to be mapped, in any order.
bool wait_all_mapped(std::set<std::string> names, Clock::time_point deadline) {
  XEvent ev;
  while (!names.empty() && next_event(ev, deadline)) {
    if (ev.type == MapNotify) names.erase(name_of(ev.xmap.window));
  }
  return names.empty();
}

bool wait_unmapped(Window w, Clock::time_point deadline) {
  XEvent ev;
  while (next_event(ev, deadline)) {
    if (ev.type == UnmapNotify && ev.xunmap.window == w) return true;
  }
  return false;
}

bool focus_within(Window top) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(g_dpy, &focus, &revert);
  while (focus != 0 && focus != PointerRoot) {
    if (focus == top) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(g_dpy, focus, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

void press_hotkey() {
  const KeyCode ctrl = XKeysymToKeycode(g_dpy, XK_Control_L);
  const KeyCode alt = XKeysymToKeycode(g_dpy, XK_Alt_L);
  const KeyCode space = XKeysymToKeycode(g_dpy, XK_space);
  XTestFakeKeyEvent(g_dpy, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(g_dpy, alt, True, CurrentTime);
  XTestFakeKeyEvent(g_dpy, space, True, CurrentTime);
  XTestFakeKeyEvent(g_dpy, space, False, CurrentTime);
  XTestFakeKeyEvent(g_dpy, alt, False, CurrentTime);
  XTestFakeKeyEvent(g_dpy, ctrl, False, CurrentTime);
  XFlush(g_dpy);
}

// ---- The panel's log ------------------------------------------------------------------------

// The monotonic time (seconds) at which the item of `pid` registered, once it has.
std::optional<double> registration_time(pid_t pid) {
  const char* log = std::getenv("PELLORA_TEST_PANEL_LOG");
  std::ifstream in(log ? log : "");
  const std::string needle = "\"pid\": " + std::to_string(pid) + ",";
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"registered\"") == std::string::npos || line.find(needle) == std::string::npos) {
      continue;
    }
    const auto t = line.find("\"time\": ");
    if (t != std::string::npos) return std::atof(line.c_str() + t + 8);
  }
  return std::nullopt;
}

double monotonic_seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// ---- Measurements ---------------------------------------------------------------------------

struct Programs {
  std::string companion, bare, home;
};

std::vector<std::string> companion_env(const Programs& p, const std::string& tag) {
  const std::string home = p.home + "/" + tag;
  return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache"};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double start_companion(const Programs& p, int run) {
  const auto t0 = Clock::now();
  const pid_t pid = spawn({p.companion}, companion_env(p, "start" + std::to_string(run)));
  const auto deadline = t0 + 60s;
  if (!wait_mapped("Pellora settings", deadline)) die("the companion showed no window");
  double mapped = ms_since(t0);
  std::optional<double> registered;
  while (!(registered = registration_time(pid))) {
    if (Clock::now() > deadline) die("the companion's tray icon did not register");
    std::this_thread::sleep_for(1ms);
  }
  const double reg_ms = (*registered - monotonic_seconds(t0)) * 1000.0;
  stop(pid);
  return std::max(mapped, reg_ms);
}

double start_bare(const Programs& p) {
  const auto t0 = Clock::now();
  const pid_t pid = spawn({p.bare}, {});
  if (!wait_mapped("Bare web view", t0 + 60s)) die("the bare program showed no window");
  const double mapped = ms_since(t0);
  stop(pid);
  return mapped;
}

// One press of the hotkey: the time from the press to the hidden window mapped and holding the
// focus; the window in `shown` when asked for.
double one_press(const std::string& window_name, Window* shown = nullptr) {
  const auto t0 = Clock::now();
  press_hotkey();
  const Window w = wait_mapped(window_name, t0 + 20s);
  if (!w) die("no " + window_name + " window on the hotkey");
  while (!focus_within(w)) {
    if (Clock::now() > t0 + 20s) die(window_name + " did not get the focus");
  }
  const double ms = ms_since(t0);
  if (shown) *shown = w;
  return ms;
}

// Presses the hotkey `n` times to show the hidden window and once more to hide it again;
// gives the median from press to mapped and focused.
double hotkey_road(const std::string& window_name, int n) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    Window w = 0;
    times.push_back(one_press(window_name, &w));
    std::this_thread::sleep_for(100ms);
    press_hotkey();
    if (!wait_unmapped(w, Clock::now() + 20s)) die(window_name + " did not hide");
    std::this_thread::sleep_for(100ms);
  }
  return median(times);
}

// The first press after start: a program started afresh, its first window mapped, then left
// alone for as long as a user takes to reach for the hotkey; one press.
double first_press_companion(const Programs& p, int run) {
  const pid_t pid = spawn({p.companion}, companion_env(p, "first" + std::to_string(run)));
  if (!wait_mapped("Pellora settings", Clock::now() + 60s)) die("the companion showed no window");
  std::this_thread::sleep_for(2s);
  const double ms = one_press("Pellora quick capture");
  stop(pid);
  return ms;
}

double first_press_bare(const Programs& p) {
  const pid_t pid = spawn({p.bare, "--hotkey"}, {});
  if (!wait_mapped("Bare web view", Clock::now() + 60s)) die("no bare window");
  std::this_thread::sleep_for(2s);
  const double ms = one_press("Bare capture");
  stop(pid);
  return ms;
}

void print_ratio(const char* what, double ours, double bare, const char* unit) {
  std::printf("%-44s companion %9.1f %-5s bare %9.1f %-5s ratio %.2f\n", what, ours, unit, bare,
              unit, bare > 0 ? ours / bare : 0.0);
}

int measure(const Programs& p, bool threads, bool first_press_only) {
  g_dpy = XOpenDisplay(nullptr);
  if (!g_dpy) die("no display");
  // Windows seen in events may be gone by the time they are asked about: skip, don't exit.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSelectInput(g_dpy, DefaultRootWindow(g_dpy), SubstructureNotifyMask);

  // 1. Start, alternating, five each; the median.
  std::vector<double> ours, bare;
  (void)start_bare(p);  // the first start of WebKit fills the caches of both
  for (int i = 0; i < (first_press_only ? 0 : 5); ++i) {
    ours.push_back(start_companion(p, i));
    bare.push_back(start_bare(p));
  }
  if (!first_press_only) {
    print_ratio("start to tray and first window (median of 5)", median(ours), median(bare), "ms");
  }

  // 2a. The first hotkey press after start, alternating, five each; the median. Later presses
  // reuse what the first one left behind, so this one is measured on its own.
  std::vector<double> first_ours, first_bare;
  for (int i = 0; i < 5; ++i) {
    first_ours.push_back(first_press_companion(p, i));
    first_bare.push_back(first_press_bare(p));
  }
  const double first_key_ours = median(first_ours), first_key_bare = median(first_bare);
  if (first_press_only) {
    print_ratio("first hotkey press after start (median of 5)", first_key_ours, first_key_bare,
                "ms");
    return 0;
  }

  // 3. memory and 4. wake-ups: one companion (a first run: settings window shown, capture window
  // built hidden) and one bare program (its one window shown), started together and measured
  // side by side before either has done anything else: a window shown and hidden just before
  // keeps WebKit drawing for seconds after, which is no idle. The settling time lets the
  // companion's first agent-event pass (5 s after start) go by, so the 30 s hold exactly one
  // tray refresh (one every 30 s) and nothing else of the companion's own.
  const pid_t companion = spawn({p.companion}, companion_env(p, "idle"));
  const pid_t bare_idle = spawn({p.bare}, {});
  if (!wait_all_mapped({"Pellora settings", "Bare web view"}, Clock::now() + 60s)) {
    die("no settings window or no bare window");
  }
  std::this_thread::sleep_for(8s);
  const Memory mo = memory_of(companion), mb = memory_of(bare_idle);
  const auto so = switches_of(companion), sb = switches_of(bare_idle);
  // The first 18 s lie between two passes of the loops (a tray refresh at start and 30 s on,
  // the first agent-event pass 5 s on): what wakes there is nobody's period.
  std::this_thread::sleep_for(18s);
  const Wakeups qo = wakeups_between(so, switches_of(companion));
  const Wakeups qb = wakeups_between(sb, switches_of(bare_idle));
  std::this_thread::sleep_for(12s);
  const Wakeups wo = wakeups_between(so, switches_of(companion));
  const Wakeups wb = wakeups_between(sb, switches_of(bare_idle));
  stop(bare_idle);

  // 2. Hotkey to the hidden window mapped and focused, on the same companion, then the bare
  // program's, one at a time (both grab the same combination).
  const double ours_key = hotkey_road("Pellora quick capture", 15);
  stop(companion);

  // The bare program's hotkey road, now that nobody else holds the combination.
  const pid_t bare_hot = spawn({p.bare, "--hotkey"}, {});
  if (!wait_mapped("Bare web view", Clock::now() + 60s)) die("no bare window");
  std::this_thread::sleep_for(2s);
  const double bare_keyed = hotkey_road("Bare capture", 15);
  stop(bare_hot);

  print_ratio("first hotkey press after start (median of 5)", first_key_ours, first_key_bare,
              "ms");
  print_ratio("hotkey to window mapped and focused (median)", ours_key, bare_keyed, "ms");
  print_ratio("PSS of the process tree at idle", mo.pss_mib, mb.pss_mib, "MiB");
  print_ratio("RSS of the process tree at idle", mo.rss_mib, mb.rss_mib, "MiB");
  std::printf("%-44s companion %d, bare %d\n", "processes in the tree", mo.processes,
              mb.processes);
  print_ratio("wake-ups of the tree over 30 s idle", static_cast<double>(wo.total()),
              static_cast<double>(wb.total()), "");
  std::printf("%-44s companion %ld, bare %ld\n", "  (preemptions meanwhile, not counted)",
              wo.preempted(), wb.preempted());
  print_ratio("  of which the 18 s between the loops' passes", static_cast<double>(qo.total()),
              static_cast<double>(qb.total()), "");
  if (threads) {
    print_threads("companion", wo);
    print_threads("bare", wb);
    std::printf("  the 18 s between the loops' passes:\n");
    print_threads("companion", qo);
    print_threads("bare", qb);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Programs p{PELLORA_PROGRAM, BARE_PROGRAM, ""};
  // On a private desktop: display, bus, panel, and an unlocked keyring as a desktop session
  // has, which the companion's tray refresh reads.
  pellora::bench::ensure_private_desktop(argc, argv, WITH_DESKTOP, "PELLORA_TEST_PANEL_LOG",
                                         {"--panel", "--keyring", "--"});
  p.home = std::string(std::getenv("PELLORA_TEST_TMP")) + "/bench-homes";
  bool threads = false, first_press_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = true;
    if (std::strcmp(argv[i], "--first-press") == 0) first_press_only = true;
  }
  return measure(p, threads, first_press_only);
}
