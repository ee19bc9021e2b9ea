/*
 * Tests parsing, serializing, loading and writing of the JSON settings file, and how its folders
 * are derived from the environment. The TempDir fixture gives each test a fresh folder under the
 * system temp directory; its config folder is not created up front. The helpers put, slurp and
 * others let a test seed config.json, read it back byte for byte, and check that nothing else is
 * left beside it. Write tests check that the result is a whole old or whole new file, never a
 * partial or mixed one. Permission cases that must bind even under root go through
 * run_unprivileged, which reports back from a child process as text.
 */
#include "store/config.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

namespace pellora {
namespace {
namespace fs = std::filesystem;

// Takes a plain function pointer, so only captureless lambdas fit. For example, with([](Config& c)
// { c.hotkey = "Alt+F1"; }) gives the defaults with only the hotkey changed.
Config with(void (*edit)(Config&)) {
  Config c = default_config();
  edit(c);
  return c;
}

// Each test gets its own root_ folder, so tests never see each other's files.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX of the buffer in place, which is why the string's own
    // data() is passed and then read back.
    std::string templ = (fs::temp_directory_path() / "pellora-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // Only the path is set here; the folder is not created, so
    // WriteCreatesTheFolderAndTheExactFile can check that write_config makes it.
    paths_.config_dir = root_ / "conf" / "dev.pellora.desktop";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing in TearDown; tests that change
    // modes restore them first so removal can succeed.
    fs::remove_all(root_, ec);
  }

  // Requires paths_.config_dir to be set, which SetUp always does.
  fs::path file() const { return *paths_.config_dir / "config.json"; }

  void put(const std::string& bytes) {
    // Binary mode writes the bytes exactly as given, including invalid UTF-8 and NUL-free odd
    // sequences used by the load table.
    fs::create_directories(*paths_.config_dir);
    std::ofstream(file(), std::ios::binary) << bytes;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads every byte up to end of file; a missing file gives an empty string rather than an
    // error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Everything in the folder but config.json (temporary files must not linger).
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    // Throws if the config folder is missing, so callers only use it after a write has created the
    // folder.
    for (const auto& e : fs::directory_iterator(*paths_.config_dir)) {
      if (e.path().filename() != "config.json") names.push_back(e.path().filename());
    }
    return names;
  }

  fs::path root_;
  AppPaths paths_;
};

TEST(DefaultConfig, HoldsTheBuiltInValues) {
  const Config c = default_config();
  EXPECT_EQ(c.server_url, "https://my.pellora-workspace.app");
  // Pins the exact length as well as the text.
  EXPECT_EQ(c.server_url.size(), 32u);
  EXPECT_EQ(c.hotkey, "Ctrl+Alt+Space");
  EXPECT_TRUE(c.notifications);
  EXPECT_EQ(c.last_event_id, std::nullopt);
}

TEST(ParseConfig, AcceptsBothFormsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    // The expected Config is compared whole; Config's aggregate order is server_url, hotkey,
    // notifications, last_event_id.
    std::optional<Config> want;  // none: a parse failure
  };
  const Config d = default_config();
  // The table shows two accepted forms: an object whose known keys may each appear once (duplicate
  // unknown keys are fine), and an array of up to four values taken by position, where "[]" means
  // all defaults and a fifth element fails. Any value of an unknown key must still be well-formed
  // JSON.
  const Case cases[] = {
      {"{}", d},
      {" \t\r\n{} \n", d},
      {"{\"hotkey\": \"Alt+F1\"}", with([](Config& c) { c.hotkey = "Alt+F1"; })},
      {"{\"last_event_id\":\"e9\",\"notifications\":false,\"hotkey\":\"K\",\"server_url\":\"http://x\"}",
       Config{"http://x", "K", false, "e9"}},
      {"{\"server_url\": \"\"}", with([](Config& c) { c.server_url = ""; })},
      {"{\"last_event_id\": null}", d},
      {"{\"server_url\": \"caf\\u00e9 \\\"q\\\"\"}", with([](Config& c) { c.server_url = "caf\xC3\xA9 \"q\""; })},
      // Unknown keys are skipped whatever their well-formed value; keys are case-sensitive.
      {"{\"SERVER_URL\": \"http://x\", \"extra\": [{\"a\": [[], {\"b\": null}]}, 1e300, -0]}", d},
      {"{\"x\": 1, \"x\": 2, \"hotkey\": \"H\"}", with([](Config& c) { c.hotkey = "H"; })},
      {"{\"x\": {\"hotkey\": 1, \"hotkey\": 2}}", d},
      // Any well-formed value, also one that no number or text type could hold.
      {"{\"x\": 1e400, \"y\": -1e-400, \"z\": 123456789012345678901234567890e999, \"hotkey\": \"H\"}",
       with([](Config& c) { c.hotkey = "H"; })},
      {"{\"x\": \"\\ud800\", \"y\": [\"\\udc00\\ud800x\", {\"\\udbff\": 0}], \"hotkey\": \"H\"}",
       with([](Config& c) { c.hotkey = "H"; })},
      {"{\"\\ud800\": 1, \"server_url\": \"\\ud83d\\ude00\\/\"}",
       with([](Config& c) { c.server_url = "\xF0\x9F\x98\x80/"; })},
      {"[\"http://a\", \"Alt+A\"]", with([](Config& c) { c.server_url = "http://a"; c.hotkey = "Alt+A"; })},
      {"[\"u\", \"h\", false, \"e\"]", Config{"u", "h", false, "e"}},
      {"[\"u\", \"h\", true, null]", Config{"u", "h", true, std::nullopt}},
      {"[]", d},
      // Failures.
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"hotkey\": \"Alt+F1\", \"hotkey\": \"Ctrl+Shift+K\"}", std::nullopt},
      {"{\"last_event_id\": null, \"last_event_id\": null}", std::nullopt},
      {"{\"notifications\": 0}", std::nullopt},
      {"{\"notifications\": null}", std::nullopt},
      {"{\"server_url\": null}", std::nullopt},
      {"{\"hotkey\": [\"Alt\"]}", std::nullopt},
      {"{\"last_event_id\": 42}", std::nullopt},
      {"{\"last_event_id\": {}}", std::nullopt},
      {"[\"u\", \"h\", true, null, 5]", std::nullopt},
      {"[\"u\", \"h\", true, null, {}]", std::nullopt},
      {"[1]", std::nullopt},
      {"[\"u\", []]", std::nullopt},
      {"{} x", std::nullopt},
      {"{}}", std::nullopt},
      {std::string("{}\0", 3), std::nullopt},
      {"{\"x\": [1, 2,]}", std::nullopt},  // unknown key, ill-formed value
      {"{\"x\": tru}", std::nullopt},
      {"{\"x\": 01}", std::nullopt},
      {"{\"x\": 1.}", std::nullopt},
      {"{\"x\": -}", std::nullopt},
      {"{\"x\": 1e}", std::nullopt},
      {"{\"x\": \"\\x\"}", std::nullopt},
      {"{\"x\": \"\\u12\"}", std::nullopt},
      {"{\"x\": \"a\tb\"}", std::nullopt},  // a raw control character
      {"{\"x\" 1}", std::nullopt},
      {"{\"x\": 1 \"y\": 2}", std::nullopt},
      {"{\"x\": [1 2]}", std::nullopt},
      {"{\"x\": {1: 2}}", std::nullopt},
      {"{\"x\": 1,}", std::nullopt},
      {"{\"x\": [}", std::nullopt},
      // A known field's text must be one: a lone surrogate is not.
      {"{\"hotkey\": \"\\ud800\"}", std::nullopt},
      {"{\"hotkey\": \"a\\udc00\"}", std::nullopt},
      {"[\"\\ud800\"]", std::nullopt},
      {"\"http://x\"", std::nullopt},
      {"42", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{\"hotkey\": \"a\xFF\"}", std::nullopt},
  };
  // ASSERT_TRUE inside the loop ends the whole test at the first case that should parse but does
  // not; SCOPED_TRACE names the input in the message.
  for (const auto& c : cases) {
    const auto got = parse_config(c.text);
    SCOPED_TRACE(testing::PrintToString(c.text));
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
}

TEST(ParseConfig, DeepUnknownValueIsSkippedWithoutRecursion) {
  // With 100000 nested brackets, a skipper that recursed per level would risk overflowing the
  // stack and crashing the test binary instead of returning.
  const std::size_t depth = 100'000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const auto ok = parse_config("{\"deep\": " + deep + ", \"hotkey\": \"H\"}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->hotkey, "H");
  // The same nesting left unclosed must be reported as a parse failure.
  EXPECT_FALSE(parse_config("{\"deep\": " + std::string(depth, '[')).ok());
}

TEST(SerializeConfig, WritesTheExactLayout) {
  // The layout is fixed: two-space indent, keys in Config order, a null last_event_id, and no
  // newline after the closing brace.
  EXPECT_EQ(serialize_config(default_config()),
            "{\n"
            "  \"server_url\": \"https://my.pellora-workspace.app\",\n"
            "  \"hotkey\": \"Ctrl+Alt+Space\",\n"
            "  \"notifications\": true,\n"
            "  \"last_event_id\": null\n"
            "}");
  const Config odd{"a\"b\\c\n\t\x01\x1F\x7F caf\xC3\xA9 \xF0\x9F\x98\x80 /", "", false, "ev\b\f\r"};
  EXPECT_EQ(serialize_config(odd),
            "{\n"
            "  \"server_url\": \"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7F caf\xC3\xA9 \xF0\x9F\x98\x80 /\",\n"
            "  \"hotkey\": \"\",\n"
            "  \"notifications\": false,\n"
            "  \"last_event_id\": \"ev\\b\\f\\r\"\n"
            "}");
  // The round trip shows parse_config accepts everything serialize_config emits.
  const auto back = parse_config(serialize_config(odd));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, odd);
}

// Every text that fails to parse still gives the defaults. In this table, config_loaded is false
// only with no file and for the invalid UTF-8 case; other existing files count as loaded.
TEST_F(TempDir, LoadTellsAFirstRunFromAnUnparsableFile) {
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    Config want;
    bool loaded;
  };
  const Config d = default_config();
  const Case cases[] = {
      {"no file", std::nullopt, d, false},
      {"zero bytes", "", d, true},
      {"blanks", "  \n\t ", d, true},
      {"invalid UTF-8", "{\"hotkey\": \"Alt+F1\"} \xC0\xAF", d, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"hotkey\": \"Alt+F1\"}", d, true},
      {"one field", "{\"hotkey\": \"Alt+F1\"}", with([](Config& c) { c.hotkey = "Alt+F1"; }), true},
      {"duplicate key", "{\"hotkey\": \"Alt+F1\", \"hotkey\": \"Ctrl+Shift+K\"}", d, true},
      {"wrong type", "{\"notifications\": 0}", d, true},
      {"only unknown keys", "{\"SERVER_URL\": \"http://x\", \"more\": [{\"a\": [1, {\"b\": []}]}]}", d, true},
      {"array of two", "[\"http://a\", \"Alt+A\"]",
       with([](Config& c) { c.server_url = "http://a"; c.hotkey = "Alt+A"; }), true},
      {"array of five", "[\"u\", \"h\", true, null, null]", d, true},
      {"trailing text", "{\"hotkey\": \"Alt+F1\"};", d, true},
      {"empty server url", "{\"server_url\": \"\"}", with([](Config& c) { c.server_url = ""; }), true},
      {"odd unknown values", "{\"hotkey\": \"Alt+F1\", \"big\": 1e400, \"half\": \"\\ud800\"}",
       with([](Config& c) { c.hotkey = "Alt+F1"; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case starts from no file, so a file from an earlier case cannot leak in.
    fs::remove(file(), ec);
    if (c.bytes) put(*c.bytes);
    const LoadedConfig got = load_config(paths_);
    EXPECT_EQ(got.config, c.want);
    EXPECT_EQ(got.config_loaded, c.loaded);
  }
}

TEST_F(TempDir, LoadWithoutAFolderOrFromAnUnreadablePathGivesAFirstRun) {
  // AppPaths{} has no config folder at all.
  const LoadedConfig none = load_config(AppPaths{});
  EXPECT_EQ(none.config, default_config());
  EXPECT_FALSE(none.config_loaded);
  // Creating directories at file() makes config.json itself a folder.
  fs::create_directories(file());  // config.json is a folder: opens, but cannot be read
  const LoadedConfig dir = load_config(paths_);
  EXPECT_EQ(dir.config, default_config());
  EXPECT_FALSE(dir.config_loaded);
}

TEST_F(TempDir, WriteCreatesTheFolderAndTheExactFile) {
  // SetUp did not create the folder, so this proves write_config makes it, with all missing
  // parents.
  ASSERT_FALSE(fs::exists(*paths_.config_dir));
  const Config c{"http://localhost:8080", "Alt+F1", false, std::nullopt};
  const Status st = write_config(paths_, c);
  ASSERT_TRUE(st.ok()) << st.error();
  const std::string text = slurp(file());
  EXPECT_EQ(text,
            "{\n  \"server_url\": \"http://localhost:8080\",\n  \"hotkey\": \"Alt+F1\",\n"
            "  \"notifications\": false,\n  \"last_event_id\": null\n}");
  const LoadedConfig back = load_config(paths_);
  EXPECT_TRUE(back.config_loaded);
  EXPECT_EQ(back.config, c);
  // No temporary file may remain beside config.json after a successful write.
  EXPECT_TRUE(others().empty());

  // A later write replaces the whole file, also when the new text is shorter.
  ASSERT_TRUE(write_config(paths_, Config{"u", "h", true, "e1"}).ok());
  // The second text is shorter; an exact match shows no tail of the first text survives.
  EXPECT_EQ(slurp(file()),
            "{\n  \"server_url\": \"u\",\n  \"hotkey\": \"h\",\n  \"notifications\": true,\n"
            "  \"last_event_id\": \"e1\"\n}");
  EXPECT_TRUE(others().empty());
}

TEST_F(TempDir, WriteErrorTexts) {
  const Status none = write_config(AppPaths{}, default_config());
  ASSERT_FALSE(none.ok());
  // Without a config folder the error is this fixed text, not an operating-system message.
  EXPECT_EQ(none.error(), "no config dir");

  // The configuration folder's place is taken by a file: the folder cannot be created.
  fs::create_directories(root_ / "conf");
  // A plain file named like the config folder stops the folder from being created.
  std::ofstream(root_ / "conf" / "dev.pellora.desktop") << "x";
  const Status blocked = write_config(paths_, default_config());
  ASSERT_FALSE(blocked.ok());
  // Operating-system failures come back in the form "<system message> (os error <number>)".
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

// A write that fails part way (here the process may not grow a file beyond 16 bytes, which
// binds root too) leaves the previous file whole and no temporary file behind.
TEST_F(TempDir, FailedWriteKeepsThePreviousFile) {
  // The old config is written first, so the failed write below has a whole file to keep.
  const Config old{"http://old.example", "Alt+O", false, "ev-1"};
  ASSERT_TRUE(write_config(paths_, old).ok());
  const std::string before = slurp(file());

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that going over the size limit makes the write call fail with an error
  // instead of the signal ending the test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  // 16 bytes is far below the length of the serialized defaults, so the write must fail part way.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status st = write_config(paths_, default_config());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File too large (os error 27)");
  // The old bytes must be intact, which means the new text was never written into config.json
  // directly.
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(load_config(paths_).config, old);
  EXPECT_TRUE(others().empty());
}

TEST_F(TempDir, FailedRenameLeavesNoTemporaryFile) {
  // A non-empty folder at config.json cannot be replaced by a file, so the last step of the write
  // fails after the new text exists elsewhere.
  fs::create_directories(file() / "inside");  // config.json is a folder that is not empty
  const Status st = write_config(paths_, default_config());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  // The folder and its contents survive, and others() shows the new text was cleaned up.
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_TRUE(others().empty());
}

TEST_F(TempDir, WriteKeepsALinkedFileAndItsPermissions) {
  fs::create_directories(*paths_.config_dir);
  const fs::path real = root_ / "dotfiles" / "pellora.json";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "{}";
  // Mode 0600 on the target lets the test see whether the write kept it.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, file());

  ASSERT_TRUE(write_config(paths_, default_config()).ok());
  // The link is still a link and the target holds the new text, so the write went through the link
  // rather than replacing it.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(slurp(real), serialize_config(default_config()));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(others().empty());
}

// A config.json reached through a link is written at the link's end, also when nothing is there
// yet (a dangling link, of one hop or more, relative or absolute); the links stay links. A file
// with a second name is written in place, so both names keep showing the same settings.
TEST_F(TempDir, WriteFollowsLinksAndKeepsHardLinks) {
  const std::string text = serialize_config(default_config());
  fs::create_directories(*paths_.config_dir);
  fs::create_directories(root_ / "dotfiles");

  // A relative, dangling link, resolved against config.json's own folder, climbs out to
  // root_/dotfiles.
  fs::create_symlink("../../dotfiles/pellora.json", file());
  ASSERT_TRUE(write_config(paths_, default_config()).ok());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(slurp(root_ / "dotfiles" / "pellora.json"), text);
  EXPECT_EQ(slurp(file()), text);

  fs::remove(file());
  fs::remove(root_ / "dotfiles" / "pellora.json");
  // Two hops: config.json points to hop, and hop points to second.json relative to dotfiles;
  // neither target exists yet.
  fs::create_symlink(root_ / "dotfiles" / "hop", file());
  fs::create_symlink("second.json", root_ / "dotfiles" / "hop");
  ASSERT_TRUE(write_config(paths_, default_config()).ok());
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(fs::is_symlink(root_ / "dotfiles" / "hop"));
  EXPECT_EQ(slurp(root_ / "dotfiles" / "second.json"), text);

  // A link into a folder that does not exist: the plain write's error; the link stays.
  fs::remove(file());
  fs::create_symlink(root_ / "missing" / "pellora.json", file());
  const Status missing = write_config(paths_, default_config());
  ASSERT_FALSE(missing.ok());
  // The error is what writing through the link directly would give.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_symlink(file()));

  // A link to itself.
  fs::remove(file());
  // A link to its own name can never be resolved.
  fs::create_symlink("config.json", file());
  const Status loop = write_config(paths_, default_config());
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), "Too many levels of symbolic links (os error 40)");

  fs::remove(file());
  std::ofstream(file()) << "{}";
  // A second hard link in another folder; only writing into the same inode keeps both names
  // showing the new text.
  fs::create_hard_link(file(), root_ / "dotfiles" / "other-name.json");
  ASSERT_TRUE(write_config(paths_, default_config()).ok());
  EXPECT_EQ(slurp(root_ / "dotfiles" / "other-name.json"), text);
  // A count of 2 shows config.json was not swapped for a new inode.
  EXPECT_EQ(fs::hard_link_count(file()), 2u);
  EXPECT_TRUE(others().empty());
}

// Runs `body` as a user whom permission bits bind: when the tests run as root (who passes them
// all), in a child process that has given root up for "nobody", with `root` handed to that user;
// otherwise directly. Gives what `body` returned, or "skip: ..." when root cannot be given up.
// `as_root`, when given, runs after the hand-over and before the child starts (root only).
std::string run_unprivileged(const fs::path& root, const std::function<std::string()>& body,
                             const std::function<void()>& as_root = {}) {
  // Users other than root are already bound by permission bits, so body runs in this process.
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  // lchown changes the links themselves, not their targets; the iterator does not visit root
  // itself, hence the separate chown below.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return "skip: lchown failed";
  }
  if (::chown(root.c_str(), kNobody, kNobody) != 0) return "skip: chown failed";
  // Runs after the hand-over, so whatever as_root creates stays root's.
  if (as_root) as_root();
  int fds[2];
  // The result travels as text through the pipe. The child is a separate process, so gtest
  // failures recorded there would not reach this one.
  if (::pipe(fds) != 0) return "skip: pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "skip: fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Groups are dropped before setgid and setuid. After setuid gives up root, the groups and
    // group id could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      out = "skip: cannot give up root";
    } else {
      out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);  // no exit handlers of the test program in the child
  }
  ::close(fds[1]);
  // The parent's write end is already closed, so read returns 0 once the child exits and the loop
  // ends.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or nonzero exit in the child reports as "child failed", distinct from any body result
  // or skip text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// Where the file or its folder refuses, the outcome is the plain write's: a read-only
// config.json is refused with its error, and a folder that takes no new file (so no temporary
// file beside config.json) still lets a writable config.json be written in place. Permission
// bits do not bind root, so these run as an ordinary user (see run_unprivileged).
TEST_F(TempDir, WriteKeepsThePlainWritesOutcomesWherePermissionsRefuse) {
  struct Case {
    const char* what;
    // Modes are octal permission bits; 0555 lets a folder be listed and entered but not take new
    // entries.
    mode_t file_mode;  // 0: no config.json
    mode_t dir_mode;
    // The format is the write's status or error text, " | ", the file's contents or "(none)", then
    // " + name" for each leftover file.
    std::string outcome;  // what the write gives, then what config.json holds
  };
  const std::string text = serialize_config(default_config());
  const Case cases[] = {
      {"read-only file", 0444, 0755, "Permission denied (os error 13) | {}"},
      {"folder takes no new file, file writable", 0644, 0555, "ok | " + text},
      {"folder takes no new file, no file", 0, 0555, "Permission denied (os error 13) | (none)"},
      {"writable file and folder", 0644, 0755, "ok | " + text},
  };
  // The folder is created before run_unprivileged so it is handed to the ordinary user together
  // with root_.
  fs::create_directories(*paths_.config_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // run_unprivileged is called once per case, so each case's body runs as the ordinary user.
    const std::string got = run_unprivileged(root_, [&]() -> std::string {
      const fs::path dir = *paths_.config_dir;
      std::error_code ec;
      fs::remove(file(), ec);
      if (c.file_mode != 0) {
        std::ofstream(file()) << "{}";
        ::chmod(file().c_str(), c.file_mode);
      }
      ::chmod(dir.c_str(), c.dir_mode);
      // The modes are reset right after the write, so the next case and TearDown can still change
      // and remove the files.
      const Status st = write_config(paths_, default_config());
      ::chmod(dir.c_str(), 0755);
      ::chmod(file().c_str(), 0644);
      std::string leftovers;
      for (const auto& name : others()) leftovers += " + " + name;
      return (st.ok() ? std::string("ok") : st.error()) + " | " +
             (fs::exists(file()) ? slurp(file()) : std::string("(none)")) + leftovers;
    });
    // GTEST_SKIP inside the loop skips the remaining cases too.
    if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got, c.outcome);
  }
}

// A file of another user that this user may write (here root's, writable by all) is written in
// place: a replacement would be this user's.
TEST_F(TempDir, AnotherUsersWritableFileIsWrittenInPlace) {
  // Only root can make a file owned by a user other than the one running the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  fs::create_directories(*paths_.config_dir);
  // as_root creates config.json after the hand-over, so the file stays root's with mode 0666 while
  // the write runs as the ordinary user.
  const std::string got = run_unprivileged(
      root_,
      [&]() -> std::string {
        const Status st = write_config(paths_, default_config());
        return (st.ok() ? std::string("ok") : st.error()) + " | " + slurp(file());
      },
      [&] {
        std::ofstream(file()) << "{}";
        ::chmod(file().c_str(), 0666);
      });
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "ok | " + serialize_config(default_config()));
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The owner is still root, which a replacement made by the ordinary user could not keep.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(others().empty());
}

// A file that root rewrites for its owner keeps that owner, as a plain write would.
TEST_F(TempDir, RootRewritingAUsersFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  put("{}");
  // The owner and group given here are the ones run_unprivileged uses for "nobody".
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_config(paths_, default_config()).ok());
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The write ran as root, so a new file would be root's; the old owner and group show the rewrite
  // kept them.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(slurp(file()), serialize_config(default_config()));
}

TEST_F(TempDir, OverlappingWritesNeverMix) {
  std::vector<Config> configs;
  for (int i = 0; i < 6; ++i) {
    // Each config's text is 300 characters longer than the one before, so a file mixing two writes
    // would not match any single serialization.
    configs.push_back(Config{"http://host-" + std::to_string(i) + std::string(i * 300, 'x'),
                             "Alt+" + std::to_string(i), i % 2 == 0, "ev-" + std::to_string(i)});
  }
  std::vector<std::thread> threads;
  for (const auto& c : configs) {
    // Each thread captures its own copy of c, but paths_ by reference, so all 60 writes target the
    // same file.
    threads.emplace_back([&, c] {
      for (int n = 0; n < 10; ++n) EXPECT_TRUE(write_config(paths_, c).ok());
    });
  }
  for (auto& t : threads) t.join();
  const LoadedConfig got = load_config(paths_);
  ASSERT_TRUE(got.config_loaded);
  // The survivor must be exactly one of the six configs.
  EXPECT_NE(std::find(configs.begin(), configs.end(), got.config), configs.end());
  // Matching byte for byte rules out a parse that passes on mixed text.
  EXPECT_EQ(slurp(file()), serialize_config(got.config));
  EXPECT_TRUE(others().empty());
}

TEST(AppPathsFromEnv, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* config_home;  // nullptr: unset
    const char* data_home;
    const char* home;
    std::optional<fs::path> config_dir;
    std::optional<fs::path> data_dir;
  };
  // The rules shown: an absolute XDG variable is used as given. Unset, empty or relative values
  // fall back to HOME's .config and .local/share. Without an absolute HOME, a folder with no
  // usable XDG value is nullopt, each folder decided on its own.
  const Case cases[] = {
      {"/xdg/conf", "/xdg/data", "/home/u", fs::path("/xdg/conf/dev.pellora.desktop"),
       fs::path("/xdg/data/dev.pellora.desktop")},
      {nullptr, nullptr, "/home/u", fs::path("/home/u/.config/dev.pellora.desktop"),
       fs::path("/home/u/.local/share/dev.pellora.desktop")},
      {"", "", "/home/u", fs::path("/home/u/.config/dev.pellora.desktop"),
       fs::path("/home/u/.local/share/dev.pellora.desktop")},
      {"relative/conf", "rel", "/home/u", fs::path("/home/u/.config/dev.pellora.desktop"),
       fs::path("/home/u/.local/share/dev.pellora.desktop")},
      {"/xdg/conf", nullptr, nullptr, fs::path("/xdg/conf/dev.pellora.desktop"), std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {nullptr, nullptr, "home/u", std::nullopt, std::nullopt},
  };
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  const char* saved_home = std::getenv("HOME");
  // The copy is kept because setenv may invalidate the pointer that getenv returned.
  const std::string home_copy = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.config_home);
    set("XDG_DATA_HOME", c.data_home);
    set("HOME", c.home);
    // Reads the variables set just above for this case.
    const AppPaths p = app_paths_from_env();
    EXPECT_EQ(p.config_dir, c.config_dir);
    EXPECT_EQ(p.data_dir, c.data_dir);
    // config_file_path appends config.json to the config folder, or gives nullopt when there is
    // none.
    EXPECT_EQ(config_file_path(p),
              c.config_dir ? std::optional<fs::path>(*c.config_dir / "config.json") : std::nullopt);
  }
  set("HOME", saved_home ? home_copy.c_str() : nullptr);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace pellora
