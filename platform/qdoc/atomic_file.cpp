// Whole-file replacement through a temporary file, fsync and rename.
#include "qdoc/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace vemo::qdoc::atomic_file {

namespace {

std::string why(int err) { return std::strerror(err); }

Error io_error(const std::filesystem::path& dest, const std::string& what, int err) {
  return Error("io", "Couldn’t write " + dest.string() + ": " + what + " (" + why(err) + ").");
}

// Builds a hidden name in the destination's folder with 16 hexadecimal digits from a per-thread
// generator that is seeded once, so the result is "." plus the file name plus ".tmp-" plus those
// digits. A clash with an existing file makes the O_EXCL open below fail rather than reuse that
// file.
std::string temp_name(const std::filesystem::path& dest) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + dest.filename().string() + ".tmp-" + suffix;
}

}  // namespace

Result<void> write(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes, Options options) {
  return write(destination, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

Result<void> write(const std::filesystem::path& destination, std::string_view bytes, Options options) {
  // A path such as "dir/" has no file name, and an empty path names nothing, so both are refused
  // before anything touches the disk.
  if (destination.empty() || !destination.has_filename())
    return fail("io", "Couldn’t write the file: no file name was given.");
  struct stat st {};
  // lstat does not follow a link, so a link is seen as one. When the destination does not exist
  // yet, lstat fails and the write goes on to create it.
  if (lstat(destination.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return fail("io.symlink", "Couldn’t write " + destination.string() + ": it is a symbolic link.");
    if (!S_ISREG(st.st_mode))
      return fail("io", "Couldn’t write " + destination.string() + ": it is not a regular file.");
  }
  std::filesystem::path dir = destination.parent_path();
  // A bare file name resolves against the current folder, so the temporary file and the
  // destination share a folder and the rename below stays on one file system.
  if (dir.empty()) dir = ".";
  std::filesystem::path temp = dir / temp_name(destination);

  // O_EXCL makes the call create a new file rather than open one already there, and O_NOFOLLOW
  // refuses a link at the temporary name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode & 07777);
  if (fd < 0) return fail(io_error(destination, "can’t create a file in its folder", errno));
  // The mode given to open() is filtered by the umask; set it exactly.
  if (fchmod(fd, options.mode & 07777) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(io_error(destination, "can’t set its permissions", err));
  }
  std::size_t done = 0;
  // write() may store fewer bytes than asked, so the loop resumes at `done`, and EINTR is retried.
  // Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(io_error(destination, "writing failed", err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the destination name
  // pointing at incomplete contents.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(io_error(destination, "flushing to disk failed", err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error(destination, "closing failed", err));
  }
  // The rename swaps the new file in as one step. If it fails, the old file is untouched and only
  // the temporary file is removed.
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error(destination, "replacing the old file failed", err));
  }
  // When the folder cannot be opened, its flush is skipped and the write still succeeds. errno is
  // saved before close() can change it.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename is durable only once the folder is flushed too.
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0) return fail(io_error(destination, "flushing its folder failed", err));
  }
  return {};
}

}  // namespace vemo::qdoc::atomic_file
