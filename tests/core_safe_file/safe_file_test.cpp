// Replacing small files: the content lands whole, and the plain-write outcomes stay (read-only
// files refused, links followed, in-place rewrite where no temporary file may be made).
#include "core/safe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace pellora {
namespace {
namespace fs = std::filesystem;

// The uid and gid that as_unprivileged switches the forked child to. The in-place test also gives
// its file to this owner so that the child may still write it.
constexpr uid_t kNobody = 65534;

// Reads bytes without newline translation, so tests compare the exact content written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes fixtures directly, not through write_file_safely. The temporary stream flushes and closes
// at the end of the statement, before the next line reads the file.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The names are sorted so a test can compare the whole folder at once, which catches a temporary
// file left beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `check` as an ordinary user: permission bits do not bind root. As a non-root user it
// runs here.
void as_unprivileged(const std::function<void()>& check) {
  // An ordinary user is already bound by permission bits, so no fork is needed.
  if (::geteuid() != 0) {
    check();
    return;
  }
  // Only a forked child drops privileges, because setuid from root cannot be undone and the parent
  // keeps running the remaining checks.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, setgid would no longer be permitted.
    // Exit status 3 marks a failed switch, which the parent reports as a failure.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    // A failing expectation inside the child cannot reach the parent's test result directly, so it
    // is carried by the exit status; _exit skips the copied process's exit handlers.
    check();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  // A child killed by a signal fails WIFEXITED. Any nonzero exit fails the expectation, whether
  // from a failed check or a failed id switch.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check failed as an ordinary user";
}

class SafeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created path afterwards.
    char tmpl[] = "/tmp/pellora-safe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);  // the unprivileged checks work in here too
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SafeFile, CreatesAndReplacesWholeKeepingPermissionsAndLeavingNoTemporaryFile) {
  const fs::path file = dir_ / "state.json";
  ASSERT_TRUE(write_file_safely(file, "first").ok());
  EXPECT_EQ(slurp(file), "first");

  ::chmod(file.c_str(), 0640);
  // The second content is longer than the first, so a leftover tail would show. The mode 0640 set
  // just before must survive the replacement.
  ASSERT_TRUE(write_file_safely(file, "second, longer").ok());
  EXPECT_EQ(slurp(file), "second, longer");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps only permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(SafeFile, FollowsLinksAndKeepsThem) {
  fs::create_directory(dir_ / "dotfiles");
  spit(dir_ / "dotfiles" / "real.json", "old");
  // The link target is relative and resolves against the link's folder, not the working directory.
  fs::create_symlink("dotfiles/real.json", dir_ / "link.json");
  ASSERT_TRUE(write_file_safely(dir_ / "link.json", "new").ok());
  // The link stays a link; it is not replaced by a regular file holding the new content.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(slurp(dir_ / "dotfiles" / "real.json"), "new");

  // A dangling link gets its target made, as a plain write would.
  fs::create_symlink(dir_ / "dotfiles" / "later.json", dir_ / "dangling.json");
  ASSERT_TRUE(write_file_safely(dir_ / "dangling.json", "made").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_EQ(slurp(dir_ / "dotfiles" / "later.json"), "made");
}

TEST_F(SafeFile, ReadOnlyFileIsRefusedAndLeftAlone) {
  const fs::path file = dir_ / "locked.json";
  spit(file, "keep me");
  ::chmod(file.c_str(), 0444);
  // Root ignores the 0444 bits, so the refusal can only be observed as an ordinary user.
  as_unprivileged([&] {
    auto st = write_file_safely(file, "overwritten");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Permission denied (os error 13)");
  });
  // The parent checks afterwards, whatever user ran the write: the content is unchanged and no
  // temporary file is left.
  EXPECT_EQ(slurp(file), "keep me");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"locked.json"});
}

TEST_F(SafeFile, FolderWithoutWriteAccessGetsTheFileRewrittenInPlace) {
  const fs::path sub = dir_ / "closed";
  fs::create_directory(sub);
  const fs::path file = sub / "state.json";
  spit(file, "a much longer old content");
  // As root the child runs as kNobody, so the file is handed to that user, letting its 0644 bits
  // permit the write while the 0555 folder forbids creating any file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
  }
  ::chmod(file.c_str(), 0644);
  ::chmod(sub.c_str(), 0555);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  as_unprivileged([&] {
    ASSERT_TRUE(write_file_safely(file, "new").ok());
    // A new file in that folder is refused, as a plain write would be.
    auto st = write_file_safely(sub / "other.json", "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Permission denied (os error 13)");
  });
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // An unchanged inode shows the file was rewritten in place rather than replaced by another file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(file), "new");
  ::chmod(sub.c_str(), 0755);
}

TEST_F(SafeFile, MissingFolderIsAnError) {
  auto st = write_file_safely(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

TEST_F(SafeFile, ReadsWholeFilesUpToTheLimit) {
  // The limit is inclusive: a 40000-byte file is read with limit 40000 and refused with 39999.
  spit(dir_ / "f", std::string(40000, 'x'));
  auto whole = read_small_file(dir_ / "f", 40000);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 40000u);
  auto big = read_small_file(dir_ / "f", 39999);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "file too large");
  auto missing = read_small_file(dir_ / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pellora
