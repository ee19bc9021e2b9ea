#include "core/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace pellora {
namespace fs = std::filesystem;

namespace {

std::mutex g_write_mutex;
std::atomic<unsigned> g_temp_counter{0};

// Follows symbolic links to the path a plain open() would write (a dangling link included).
fs::path follow_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) break;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) break;
    path = to.is_absolute() ? to : path.parent_path() / to;
    path = path.lexically_normal();
  }
  return path;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(system_error_text(errno));
    }
    if (n == 0) return make_err("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// Writes, flushes and closes `fd`; closes it on every path.
Status finish(int fd, std::string_view bytes) {
  Status written = write_all(fd, bytes);
  if (!written.ok()) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return make_err(system_error_text(e));
  }
  if (::close(fd) != 0) return make_err(system_error_text(errno));
  return ok_status();
}

// Opens a new temporary file beside `target`; -1 with `err` set when none can be made.
int open_temp_beside(const fs::path& target, fs::path& temp, int& err) {
  const std::string stem =
      "." + target.filename().string() + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target.parent_path() / (stem + std::to_string(g_temp_counter++) + ".tmp");
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

std::string system_error_text(int code) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not be placed in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

Status write_file_safely(const fs::path& path, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  const fs::path target = follow_links(path);

  // A file that exists but may not be written is refused, as a plain write would be.
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return make_err(system_error_text(errno));
  }

  fs::path temp;
  int err = 0;
  const int fd = open_temp_beside(target, temp, err);
  if (fd < 0) {
    if (err != EACCES && err != EPERM) return make_err(system_error_text(err));
    // No temporary file may be made in this folder: rewrite the file in place.
    const int direct = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (direct < 0) return make_err(system_error_text(errno));
    return finish(direct, bytes);
  }

  // Keep the permissions the user gave the file.
  if (exists && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);

  Status done = finish(fd, bytes);
  if (done.ok() && ::rename(temp.c_str(), target.c_str()) != 0) {
    done = make_err(system_error_text(errno));
  }
  if (!done.ok()) {
    ::unlink(temp.c_str());
    return done;
  }
  // Make the rename itself durable; the new file is already complete, so this is best effort.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

Result<std::string> read_small_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(system_error_text(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return make_err(system_error_text(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return make_err("file too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace pellora
