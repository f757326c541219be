// file_output.h on Windows: the same rules as file_output.cpp, with the
// Windows calls (paths in the ANSI code page, as main's arguments come).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "morvax/imaging/file_output.h"

namespace morvax::imaging {

namespace {

constexpr std::size_t kNameLimit = 255;  // NTFS, FAT and exFAT alike

// The system's text ends in a full stop and a line break, trimmed here because callers put it at
// the end of their own message: "Access is denied.\r\n" becomes "Access is denied". Inserts are
// ignored since no arguments are passed for placeholders such as %1. With no text at all, the
// number stands in, as in "error 1234".
std::string reason(DWORD error) {
  char text[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  if (n == 0) return "error " + std::to_string(error);
  return std::string(text, n);
}

// Folder and base name of `path`, the folder "." when it has none; either
// slash separates, and a drive's root keeps its slash.
std::pair<std::string, std::string> split_path(const std::string &path) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    // "C:a.fits" is relative to drive C's current folder, so it splits into "C:" and "a.fits".
    if (path.size() >= 2 && path[1] == ':') return {path.substr(0, 2), path.substr(2)};
    return {".", path};
  }
  // "C:\a.fits" has its slash at 2 and gives "C:\"; cut to "C:" it would mean the drive's current
  // folder instead of its root.
  const bool root = slash == 0 || (slash == 2 && path[1] == ':');
  return {path.substr(0, root ? slash + 1 : slash), path.substr(slash + 1)};
}

// No separator goes after a bare "C:": adding one would turn the drive's current folder into its
// root.
std::string joined(const std::string &folder, const std::string &name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/' || folder.back() == ':'))
    return folder + name;
  return folder + "\\" + name;
}

const char *kind_of(DWORD attributes) {
  // Tested first because a link to a directory carries both attributes.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
  if (attributes & FILE_ATTRIBUTE_DEVICE) return "a device";
  return "not a regular file";
}

bool write_all(HANDLE file, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    // WriteFile counts in 32 bits, so a larger size goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr)) return false;
    if (written == 0) {
      // The call itself succeeded, so an error is set here for the caller, which reads the cause
      // from GetLastError.
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

// A new file beside `name` (".<name>.<number>", the name cut short to fit),
// made with CREATE_NEW so that nothing there is opened; its name in `made`.
HANDLE make_temporary(const std::string &folder, const std::string &name, std::string &made) {
  // A name of 250 bytes would reach 260, so it is cut to 245 and the result is exactly 255.
  constexpr std::size_t extra = 10;  // "." and ".XXXXXXXX"
  const std::string kept =
      name.size() + extra > kNameLimit ? name.substr(0, kNameLimit - extra) : name;
  static LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    // The counter separates calls within one process, the process id and tick count separate
    // processes and runs. A clash is still possible, hence the retries.
    const unsigned number = (GetCurrentProcessId() * 2654435761u) ^
                            static_cast<unsigned>(InterlockedIncrement(&counter)) ^
                            static_cast<unsigned>(GetTickCount64());
    std::snprintf(suffix, sizeof suffix, ".%08x", number);
    made = joined(folder, "." + kept + suffix);
    HANDLE file = CreateFileA(made.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name already taken is worth another number; any other failure goes straight back to
    // the caller.
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

std::string check_writable(const std::string &path) {
  const auto [folder, name] = split_path(path);
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return "cannot write " + path + ": its folder " + folder + ": " + reason(GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return "cannot write " + path + ": " + folder + " is not a folder";
  if (name.empty() || name.size() > kNameLimit)
    return "cannot write " + path + ": the name is " + std::to_string(name.size()) +
           " bytes long, the folder takes at most " + std::to_string(kNameLimit);
  // Whether this process may make files there: Windows says so only by
  // making one.
  std::string probe;
  HANDLE file = make_temporary(folder, name, probe);
  if (file == INVALID_HANDLE_VALUE)
    return "cannot write " + path + ": its folder " + folder + ": " + reason(GetLastError());
  // Opened without sharing, the probe has to be closed before it can be deleted.
  CloseHandle(file);
  DeleteFileA(probe.c_str());
  return {};
}

std::string check_target(const std::string &path, bool overwrite) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // A missing folder passes here as well; creating the temporary file is what then fails.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return "cannot write " + path + ": " + reason(error);
  }
  if (attributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return path + " is " + kind_of(attributes) + ", not a regular file; it is not replaced";
  if (!overwrite) return path + " exists (use --overwrite to replace it)";
  return {};
}

std::string write_file_atomically(const std::string &path, const std::uint8_t *bytes,
                                  std::size_t size, bool overwrite) {
  if (auto refusal = check_target(path, overwrite); !refusal.empty()) return refusal;
  const auto [folder, name] = split_path(path);
  std::string temporary;
  HANDLE file = make_temporary(folder, name, temporary);
  if (file == INVALID_HANDLE_VALUE)
    return "cannot create a file in " + folder + " for " + path + ": " + reason(GetLastError());
  DWORD error = 0;
  // The flush comes before the rename, so the final name never refers to data still waiting in the
  // cache. An empty file writes nothing and is still flushed.
  if (!write_all(file, bytes, size) || !FlushFileBuffers(file)) error = GetLastError();
  // The handle is closed even after a failure, since the unshared file could otherwise be neither
  // deleted nor moved. The first error is the one kept.
  if (!CloseHandle(file) && !error) error = GetLastError();
  if (error) {
    DeleteFileA(temporary.c_str());
    return "cannot write " + path + ": " + reason(error);
  }

  // Without the replace flag the move itself fails on an existing name, which covers a file that
  // appeared after the first check.
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (overwrite) {
    // Checked again just before: only a regular file is replaced.
    if (auto refusal = check_target(path, true); !refusal.empty()) {
      DeleteFileA(temporary.c_str());
      return refusal;
    }
    flags |= MOVEFILE_REPLACE_EXISTING;
  }
  if (!MoveFileExA(temporary.c_str(), path.c_str(), flags)) {
    error = GetLastError();
    DeleteFileA(temporary.c_str());
    if (!overwrite && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
      return path + " exists (use --overwrite to replace it)";
    return "cannot write " + path + ": " + reason(error);
  }
  return {};
}

}  // namespace morvax::imaging
