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

// Overlapping writes (say, settings saved while the event poll records an id) take turns.
std::mutex g_write_mutex;
std::atomic<unsigned> g_temp_counter{0};

// Opens a new temporary file beside `target`; fills `temp` with its path.
int open_temp_beside(const fs::path& target, fs::path& temp, int& err) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on the chained operator+.
  std::string stem = ".";
  stem += target.filename().string();
  stem += '.';
  stem += std::to_string(::getpid());
  stem += '-';
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target.parent_path() / (stem + std::to_string(g_temp_counter++) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) return -1;
  }
  return -1;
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

// The plain write: open for writing (creating the file when it is missing, truncating it when
// it exists), write all bytes, close.
Status plain_write(const fs::path& target, std::string_view text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_err(system_error_text(errno));
  Status written = write_all(fd, text);
  if (::close(fd) != 0 && written.ok()) written = make_err(system_error_text(errno));
  return written;
}

// The plain write into a file already open for writing; takes over `fd`.
Status write_in_place(int fd, bool truncate, std::string_view text) {
  Status written = ok_status();
  // The file was opened without blocking (a pipe without a reader must not hang the check).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (truncate && ::ftruncate(fd, 0) != 0) written = make_err(system_error_text(errno));
  if (written.ok()) written = write_all(fd, text);
  if (::close(fd) != 0 && written.ok()) written = make_err(system_error_text(errno));
  return written;
}

// Writes `text` at `target` (no link), with the outcome of the plain write wherever the two
// could differ, and otherwise safely: a temporary file in the same folder is written, flushed
// to disk and renamed over the target, so a failure at any point leaves the previous file
// whole.
//  - A file that the plain write could not open for writing (read-only, a folder, ...) is
//    refused with the same error.
//  - A file that is not a regular one, that has a second name (a hard link), or that belongs to
//    another user whom the replacement could not be given to, is written in place: replacing it
//    would split it from its other names or change its owner.
//  - Where no temporary file can be made (a folder that takes no new file), or it cannot be
//    renamed over the target, the plain write is done.
Status write_file(const fs::path& target, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_write_mutex);

  struct stat st {};
  const int existing = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (existing < 0 && errno != ENOENT) return make_err(system_error_text(errno));
  if (existing >= 0 && ::fstat(existing, &st) != 0) {
    const int e = errno;
    ::close(existing);
    return make_err(system_error_text(e));
  }
  const bool exists = existing >= 0;
  const bool is_root = ::geteuid() == 0;
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1 || (!is_root && st.st_uid != ::geteuid()))) {
    return write_in_place(existing, S_ISREG(st.st_mode), text);
  }
  auto plain = [&]() -> Status {
    return exists ? write_in_place(existing, true, text) : plain_write(target, text);
  };
  auto close_existing = [&] {
    if (exists) ::close(existing);
  };

  fs::path temp;
  int err = 0;
  const int fd = open_temp_beside(target, temp, err);
  if (fd < 0) return plain();

  auto abandon = [&](std::string message) -> Status {
    ::unlink(temp.c_str());
    close_existing();
    return make_err(std::move(message));
  };

  // The replacement keeps the permissions and, where root writes, the owner of the file.
  if (exists) {
    (void)::fchmod(fd, st.st_mode & 07777);
    if (is_root) (void)!::fchown(fd, st.st_uid, st.st_gid);
  }

  Status written = write_all(fd, text);
  if (!written.ok()) {
    ::close(fd);
    return abandon(written.error());
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return abandon(system_error_text(e));
  }
  if (::close(fd) != 0) return abandon(system_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Say, a folder with the sticky bit and a file of one's own in it, or a mount point.
    ::unlink(temp.c_str());
    return plain();
  }
  close_existing();

  // Make the rename itself durable; the new file is already complete, so this is best effort.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

// Where a plain write of `path` lands: a link is followed to its end, also when nothing is
// there yet (a dangling link), so the links stay in place and the file at their end is written.
Result<fs::path> link_target(fs::path path) {
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // The kernel's own limit on links followed while resolving one path.
    if (hops == 40) return make_err(system_error_text(ELOOP));
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return make_err(system_error_text(ec.value()));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

}  // namespace

std::string system_error_text(int code) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not be placed in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

Status write_file_safely(const fs::path& path, std::string_view bytes) {
  auto target = link_target(path);
  if (!target) return make_err(target.error());
  return write_file(*target, bytes);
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
      return make_err(std::string(kFileTooLarge));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace pellora
