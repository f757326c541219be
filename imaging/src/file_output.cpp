#include "morvax/imaging/file_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace morvax::imaging {

namespace {

std::string reason(int error) {
  return std::strerror(error);
}

const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Folder and base name of `path`, the folder "." when it has none.
std::pair<std::string, std::string> split_path(const std::string &path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool write_fully(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A live series writes tens of megabytes a frame. Writeback of each chunk
// starts as soon as it is written, so that the disk works while the rest
// is copied and the fsync waits only for the last chunk. (A hint: a
// writeback error is reported by the fsync.)
constexpr std::size_t write_chunk = std::size_t{2} << 20;

bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min(write_chunk, size - at);
    if (!write_fully(fd, data + at, n)) return false;
#if defined(SYNC_FILE_RANGE_WRITE)
    ::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#endif
    at += n;
  }
  return true;
}

// Moves `from` to `to` without replacing anything that is there.
int rename_no_replace(const char *from, const char *to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A hard link fails on an existing name; file systems without links
  // have no safe fallback, so they report the error.
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

// The temporary file beside `name`: "." + name + ".XXXXXX", the name cut
// short when that would pass the folder's limit on names.
std::string temporary_name(const std::string &folder, const std::string &name) {
  constexpr std::size_t extra = 8;  // "." and ".XXXXXX"
  std::size_t limit = 255;
  errno = 0;
  if (const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX); max > 0)
    limit = static_cast<std::size_t>(max);
  const std::string kept = name.size() + extra > limit ? name.substr(0, limit - extra) : name;
  return (folder == "/" ? "" : folder) + "/." + kept + ".XXXXXX";
}

}  // namespace

std::string check_writable(const std::string &path) {
  const auto [folder, name] = split_path(path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return "cannot write " + path + ": its folder " + folder + ": " + reason(errno);
  if (!S_ISDIR(st.st_mode)) return "cannot write " + path + ": " + folder + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write " + path + ": its folder " + folder + ": " + reason(errno);
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = 255;
  if (name.empty() || name.size() > static_cast<std::size_t>(limit))
    return "cannot write " + path + ": the name is " + std::to_string(name.size()) +
           " bytes long, the folder takes at most " + std::to_string(limit);
  return {};
}

std::string check_target(const std::string &path, bool overwrite) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return "cannot write " + path + ": " + reason(errno);
  }
  if (!S_ISREG(st.st_mode))
    return path + " is " + kind_of(st.st_mode) + ", not a regular file; it is not replaced";
  if (!overwrite) return path + " exists (use --overwrite to replace it)";
  return {};
}

std::string write_file_atomically(const std::string &path, const std::uint8_t *bytes,
                                  std::size_t size, bool overwrite) {
  if (auto refusal = check_target(path, overwrite); !refusal.empty()) return refusal;
  const auto [folder, name] = split_path(path);
  std::string temporary = temporary_name(folder, name);
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return "cannot create a file in " + folder + " for " + path + ": " + reason(errno);

  // mkstemp makes the file private; give it the permissions a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error = 0;
  if (::fchmod(fd, 0666 & ~mask) != 0) error = errno;
  if (!error && !write_all(fd, bytes, size)) error = errno;
  if (!error && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) error = errno;
#if defined(POSIX_FADV_DONTNEED)
  // On disk now, and not read back by this tool: the next file takes these
  // pages again, where the kernel would take fresh ones for each file and
  // reclaim the written ones later (a 12.6 MB write took 33 ms into fresh
  // pages, 4 ms into pages given back).
  if (!error) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
  if (::close(fd) != 0 && !error) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    return "cannot write " + path + ": " + reason(error);
  }

  if (overwrite) {
    // Checked again just before: only a regular file is replaced.
    if (auto refusal = check_target(path, true); !refusal.empty()) {
      ::unlink(temporary.c_str());
      return refusal;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  } else {
    error = rename_no_replace(temporary.c_str(), path.c_str());
    if (error == EEXIST) {
      ::unlink(temporary.c_str());
      return path + " exists (use --overwrite to replace it)";
    }
  }
  if (error) {
    ::unlink(temporary.c_str());
    return "cannot write " + path + ": " + reason(error);
  }
  return {};
}

}  // namespace morvax::imaging
