// Files that appear whole or not at all: written under a temporary name in
// their folder, flushed, closed and only then renamed to their final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvax::imaging {

// Whether `path` may be written: "" when it does not exist, or exists as a
// regular file (not a link) and `overwrite` is set; else the refusal.
std::string check_target(const std::string &path, bool overwrite);

// Whether a file can be made at `path` at all: its folder exists, is a
// folder this process may write in, and the name fits the file system's
// limit. "" or the refusal.
std::string check_writable(const std::string &path);

// Whether two output paths name the same file: the same place once
// symbolic links and "." / ".." are resolved, or one inode (hard links).
bool same_file(const std::string &a, const std::string &b);

// Writes `bytes` to `path` through a temporary file beside it. Every write,
// flush and close error is a failure; on failure nothing is left under
// either name. Returns "" or the message (path and the system's reason).
std::string write_file_atomically(const std::string &path, const std::uint8_t *bytes,
                                  std::size_t size, bool overwrite);
inline std::string write_file_atomically(const std::string &path,
                                         const std::vector<std::uint8_t> &bytes, bool overwrite) {
  return write_file_atomically(path, bytes.data(), bytes.size(), overwrite);
}

}  // namespace morvax::imaging
