// The start-at-sign-in entry as the desktop reads it: GLib's key-file reader for the file and
// its shell-word reader for the Exec line, and desktop-file-validate where it is installed.
#include "shell/gtk/autostart/autostart_entry.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pellora::gtk {
namespace {
namespace fs = std::filesystem;

// Each test runs in a new temporary folder, with HOME and XDG_CONFIG_HOME pointed inside it. The
// entry is therefore written under root_/config/autostart, and TearDown removes the whole tree.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/pellora-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the home folder is made here; the config folder does not exist until enable() creates
    // it.
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    program_ = root_ / "bin" / "pellora";
    make_program(program_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a one-line shell script and sets its permissions to exactly owner read, write and
  // execute, so the path names a real executable file.
  static void make_program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  AutostartEntry entry(const fs::path& program) {
    return AutostartEntry("Pellora", program.string(), {"--minimized"}, "dev.pellora.desktop");
  }

  // The file name is the entry's Name plus ".desktop", under $XDG_CONFIG_HOME/autostart as set in
  // SetUp.
  fs::path entry_file() const { return root_ / "config" / "autostart" / "Pellora.desktop"; }

  // The Exec line split as a desktop starts it ("%%" stands for "%").
  static std::vector<std::string> exec_argv(GKeyFile* keys) {
    // g_key_file_get_string undoes the key-file escapes, such as "\\" becoming "\".
    // g_shell_parse_argv then undoes the shell quoting, mirroring the two layers enable() writes.
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    EXPECT_NE(exec, nullptr);
    if (exec == nullptr) return {};
    gchar** argv = nullptr;
    GError* error = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, &error)) << exec;
    std::vector<std::string> out;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
      std::string arg = argv[i];
      // Each "%%" loses one "%", and ++at steps past the "%" that stays. So "100%%" becomes
      // "100%", and "%%%%" becomes "%%", not "%".
      for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at) arg.erase(at, 1);
      out.push_back(arg);
    }
    g_strfreev(argv);
    g_free(exec);
    if (error) g_error_free(error);
    return out;
  }

  fs::path root_;
  fs::path program_;
};

// A missing key returns "<missing>", which compares unequal to any expected value and reads
// plainly in the failure message.
std::string get(GKeyFile* keys, const char* key) {
  gchar* v = g_key_file_get_string(keys, "Desktop Entry", key, nullptr);
  std::string out = v ? v : "<missing>";
  g_free(v);
  return out;
}

TEST_F(Autostart, EntryReadsBackAsTheDesktopReadsItForAwkwardProgramPaths) {
  // The folders cover blanks, both quote kinds, characters a shell would expand, a backslash, a
  // "%" and a tab. Each must come back from key-file unescaping and shell splitting as the exact
  // program path.
  const std::vector<std::string> folders = {
      "bin",
      "My Apps/with blanks",
      "quotes \"double\" and 'single'",
      "dollar $HOME and `tick` and back\\slash",
      "100% (sure); a&b|c*d?e#f~g<h>i",
      "tab\there",
  };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path program = root_ / folder / "pellora";
    make_program(program);
    auto e = entry(program);
    // Every folder writes the same entry file, because its name comes from Name and not from the
    // program path; each pass overwrites the previous one.
    ASSERT_TRUE(e.enable().ok());

    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(keys, entry_file().c_str(), G_KEY_FILE_NONE, &error))
        << (error ? error->message : "");
    EXPECT_EQ(get(keys, "Type"), "Application");
    EXPECT_EQ(get(keys, "Name"), "Pellora");
    EXPECT_EQ(get(keys, "Icon"), "dev.pellora.desktop");
    EXPECT_EQ(get(keys, "X-GNOME-Autostart-enabled"), "true");
    EXPECT_EQ(exec_argv(keys), (std::vector<std::string>{program.string(), "--minimized"}));
    g_key_file_free(keys);

    auto on = e.enabled();
    ASSERT_TRUE(on.ok());
    EXPECT_TRUE(*on);

    // The validator runs only where it is installed. entry_file() lies under the mkdtemp folder,
    // which has no single quote, so single quoting is enough for the shell.
    if (fs::exists("/usr/bin/desktop-file-validate")) {
      const std::string cmd =
          "/usr/bin/desktop-file-validate '" + entry_file().string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << e.entry_text().value();
    }
  }
}

TEST_F(Autostart, PlainPathIsWrittenUnquoted) {
  auto text = AutostartEntry("Pellora", "/usr/bin/pellora", {"--minimized"}, "pellora").entry_text();
  ASSERT_TRUE(text.ok());
  // A path with nothing to quote is written bare, and the keys come in this fixed order.
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nName=Pellora\nExec=/usr/bin/pellora --minimized\n"
            "Icon=pellora\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Backslashes are escaped once for the Exec quoting and once more for the key file.
  EXPECT_EQ(quote_exec_argument("/a b/c\\d"), "\"/a b/c\\\\d\"");
  // For "/a b/c\d", quoting adds double quotes and doubles the backslash to "c\\d". Key-file
  // escaping doubles it again, to four backslashes in the file, and the C++ literal doubles each
  // of those once more.
  EXPECT_EQ(escape_key_value(quote_exec_argument("/a b/c\\d")), "\"/a b/c\\\\\\\\d\"");
}

TEST_F(Autostart, DisableRemovesTheEntryAndAMissingEntryIsDisabled) {
  auto e = entry(program_);
  // disable() with no file present succeeds.
  ASSERT_TRUE(e.disable().ok());  // nothing there yet
  EXPECT_FALSE(*e.enabled());
  ASSERT_TRUE(e.enable().ok());
  ASSERT_TRUE(e.enable().ok());  // twice is the same entry
  EXPECT_TRUE(*e.enabled());
  ASSERT_TRUE(e.disable().ok());
  EXPECT_FALSE(fs::exists(entry_file()));
  EXPECT_FALSE(*e.enabled());
  // The autostart folder remains but must be empty: no leftover entry or temporary file.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(entry_file().parent_path()), {}).size(),
            0u);
}

// enabled() must return ok with the right value for every file, never an error. Only the first
// case here starts this program.
TEST_F(Autostart, EnabledOnlyForAnEntryThatStartsThisProgram) {
  auto e = entry(program_);
  fs::create_directories(entry_file().parent_path());
  const std::string exec = "Exec=" + program_.string() + " --minimized\n";
  struct Case {
    const char* what;
    std::string text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"ours, as written by hand", "[Desktop Entry]\nType=Application\nName=Pellora\n" + exec, true},
      {"another program", "[Desktop Entry]\nType=Application\nName=Pellora\nExec=/usr/bin/other --minimized\n", false},
      {"hidden by the desktop", "[Desktop Entry]\nType=Application\nName=Pellora\nHidden=true\n" + exec, false},
      {"switched off in the session settings",
       "[Desktop Entry]\nType=Application\nName=Pellora\nX-GNOME-Autostart-enabled=false\n" + exec, false},
      {"no Exec line", "[Desktop Entry]\nType=Application\nName=Pellora\n", false},
      {"an unclosed quote", "[Desktop Entry]\nType=Application\nExec=\"" + program_.string() + "\n", false},
      {"not a key file", "\x01\x02 garbage", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry file is truncated and rewritten before each case's check.
    std::ofstream(entry_file(), std::ios::trunc) << c.text;
    auto on = e.enabled();
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(*on, c.enabled);
  }

  // A link to the program counts as the program.
  fs::create_symlink(program_, root_ / "bin" / "pellora-link");
  // The Exec line names a symlink, and enabled() must still treat it as this program.
  std::ofstream(entry_file(), std::ios::trunc)
      << "[Desktop Entry]\nType=Application\nExec=" << (root_ / "bin" / "pellora-link").string()
      << "\n";
  EXPECT_TRUE(*e.enabled());
  // enable() turns a foreign entry into ours.
  std::ofstream(entry_file(), std::ios::trunc) << cases[1].text;
  ASSERT_TRUE(e.enable().ok());
  EXPECT_TRUE(*e.enabled());
}

TEST_F(Autostart, FolderComesFromXdgConfigHomeElseHome) {
  auto e = entry(program_);
  // XDG_CONFIG_HOME is used when it is set and absolute; otherwise the folder is HOME/.config.
  EXPECT_EQ(e.file(), entry_file());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(e.file(), root_ / "home" / ".config" / "autostart" / "Pellora.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(e.file(), root_ / "home" / ".config" / "autostart" / "Pellora.desktop");
  ASSERT_TRUE(e.enable().ok());
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "Pellora.desktop"));
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With neither variable set, there is no file, and enable() fails with "no config dir".
  EXPECT_EQ(e.file(), std::nullopt);
  EXPECT_EQ(e.enable().error(), "no config dir");
}

TEST_F(Autostart, FailuresAreReportedNotHidden) {
  // A relative program path is refused, and the error names the path.
  auto relative = AutostartEntry("Pellora", "bin/pellora", {"--minimized"}, "");
  auto st = relative.enable();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "the program's path is not absolute: bin/pellora");

  // The byte 0xFF is not valid UTF-8, and enable() must refuse such a path.
  auto bad = AutostartEntry("Pellora", "/opt/\xff/pellora", {"--minimized"}, "");
  ASSERT_FALSE(bad.enable().ok());

  // The autostart folder is taken by a plain file.
  fs::create_directories(root_ / "config");
  // A plain file at the autostart path makes folder creation fail. The error must carry the OS
  // error text.
  std::ofstream(root_ / "config" / "autostart") << "not a folder";
  auto e = entry(program_);
  st = e.enable();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error"), std::string::npos) << st.error();
  // Even after the failed enable(), enabled() still answers ok with false rather than an error.
  auto on = e.enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
}

}  // namespace
}  // namespace pellora::gtk
