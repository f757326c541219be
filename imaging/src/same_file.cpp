// file_output.h's same_file(), the same on every system: std::filesystem
// resolves links and compares the files themselves.
#include <filesystem>
#include <system_error>

#include "morvax/imaging/file_output.h"

namespace morvax::imaging {

namespace fs = std::filesystem;

bool same_file(const std::string &a, const std::string &b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  if (!ea && !eb && ca == cb) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace morvax::imaging
