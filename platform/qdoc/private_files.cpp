// Private folders and files without symbolic links.
#include "qdoc/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemo::qdoc::private_files {

namespace {

// Shared by each function here, so a refused link gives the same io.symlink error wherever it is
// met.
Error link_refused(const std::filesystem::path& path) {
  return Error("io.symlink", "Couldn’t use " + path.string() +
                                 ": it is a symbolic link, and Vemo doesn’t follow links where its own files belong.");
}

}  // namespace

Result<void> refuse_link(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports the link itself rather than its target; any lstat failure, not only a missing
  // path, lets the path pass.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(link_refused(path));
  return {};
}

Result<void> ensure_folder(const std::filesystem::path& dir) {
  // An empty path, such as parent_path() of a bare file name, needs no folder and succeeds.
  if (dir.empty()) return {};
  struct stat st {};
  // lstat, not stat, so a link at `dir` itself is seen as a link and refused below instead of
  // being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return fail("io", "Couldn’t use the folder " + dir.string() + ": " + std::strerror(errno) + ".");
    // Missing ancestors are made first, recursively; the parent_path() != dir test stops at the
    // root, whose parent is itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      // Folders above ours may be links (a home folder on another disk); only their absence matters.
      std::error_code ec;
      if (!std::filesystem::is_directory(dir.parent_path(), ec))
        if (auto r = ensure_folder(dir.parent_path()); !r) return r;
    }
    // EEXIST is accepted because the folder may have appeared since the lstat; the second lstat
    // then checks whatever is really there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("io", "Couldn’t create the folder " + dir.string() + ": " + std::strerror(errno) + ".");
    if (::lstat(dir.c_str(), &st) != 0)
      return fail("io", "Couldn’t use the folder " + dir.string() + ": " + std::strerror(errno) + ".");
  }
  if (S_ISLNK(st.st_mode)) return fail(link_refused(dir));
  if (!S_ISDIR(st.st_mode)) return fail("io", "Couldn’t use " + dir.string() + ": it is not a folder.");
  // Only a folder owned by the effective user is narrowed, by clearing group and other bits: 0755
  // becomes 0700.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return fail("io", "Couldn’t make the folder " + dir.string() + " private: " + std::strerror(errno) + ".");
  return {};
}

Result<void> prepare_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(link_refused(file));
    if (!S_ISREG(st.st_mode)) return fail("io", "Couldn’t use " + file.string() + ": it is not a regular file.");
    // As for folders: an owned file with mode 0644 becomes 0600, and a file of another owner is
    // left as it is.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(file.c_str(), st.st_mode & 0600) != 0)
      return fail("io", "Couldn’t make " + file.string() + " private: " + std::strerror(errno) + ".");
    return {};
  }
  if (errno != ENOENT) return fail("io", "Couldn’t use " + file.string() + ": " + std::strerror(errno) + ".");
  // O_EXCL with O_NOFOLLOW only ever makes a new file, never through a link; the descriptor is
  // closed at once because only the file and its 0600 mode are wanted.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST)
    return fail("io", "Couldn’t create " + file.string() + ": " + std::strerror(errno) + ".");
  if (fd >= 0) ::close(fd);
  return {};
}

Result<std::optional<std::string>> read(const std::filesystem::path& file, std::size_t max_bytes) {
  // O_NOFOLLOW makes a link fail with ELOOP, turned into the link error below; O_NONBLOCK keeps a
  // FIFO from hanging the open so fstat can reject it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(link_refused(file));
    return fail("io", "Couldn’t read " + file.string() + ": " + std::strerror(errno) + ".");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail("io", "Couldn’t read " + file.string() + ": it is not a regular file.");
  // The size is checked before reading and again while reading, because the file can grow in
  // between.
  if (static_cast<std::size_t>(st.st_size) > max_bytes)
    return fail("io", "Couldn’t read " + file.string() + ": it is far larger than it should be.");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("io", "Couldn’t read " + file.string() + ": " + std::strerror(errno) + ".");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_bytes)
      return fail("io", "Couldn’t read " + file.string() + ": it is far larger than it should be.");
  }
  // An existing empty file yields an empty string, distinct from the empty optional of a missing
  // file.
  return std::optional<std::string>(std::move(text));
}

}  // namespace vemo::qdoc::private_files
