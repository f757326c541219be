// file_output.h on Windows: files written whole or not at all, only regular
// files replaced, the folder and the name checked first; and nothing left
// behind, not even the temporary file, whatever fails.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_output_fixture.h"
#include "morvax/imaging/file_output.h"

namespace {

namespace fs = std::filesystem;
using morvax::imaging::check_target;
using morvax::imaging::check_writable;
using morvax::imaging::same_file;
using morvax::imaging::write_file_atomically;

using FileOutputWindows = InAFolder;

// Checks on Windows what the file functions return and what they leave on disk, with backslashes,
// forward slashes and bare names. An empty string means success; otherwise the returned message is
// compared, in full or by its beginning where the system's own text follows. The refusals run
// while their table is being built, and the folder's names and the kept files are compared after
// them, so one listing covers the whole table. File identity is tested apart, with pairs of paths
// to the same file and to different ones.
TEST_F(FileOutputWindows, WritesTheBytesAndReplacesOnlyWhenAsked) {
  ASSERT_EQ(write_file_atomically(path("a.bin"), {'o', 'n', 'e'}, false), "");
  EXPECT_EQ(slurp(path("a.bin")), "one");
  EXPECT_EQ(write_file_atomically(path("a.bin"), {'t', 'w', 'o'}, false),
            path("a.bin") + " exists (use --overwrite to replace it)");
  EXPECT_EQ(slurp(path("a.bin")), "one");
  ASSERT_EQ(write_file_atomically(path("a.bin"), {'t', 'w', 'o'}, true), "");
  EXPECT_EQ(slurp(path("a.bin")), "two");
  // Either slash separates; a name with no folder goes to the working folder.
  const std::string forward = dir_.generic_string() + "/c.bin";
  EXPECT_EQ(write_file_atomically(forward, {'c'}, false), "");
  const fs::path here = fs::current_path();
  // The working folder is the process's, and Windows does not delete a folder that is some
  // process's working folder, so it must be restored before TearDown. EXPECT on the write lets a
  // failure get that far.
  fs::current_path(dir_);
  EXPECT_EQ(write_file_atomically("b.bin", {'b'}, false), "");
  fs::current_path(here);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
  EXPECT_EQ(slurp(path("c.bin")), "c");
}

TEST_F(FileOutputWindows, RefusalsLeaveEverythingAsItWas) {
  fs::create_directory(path("folder.fits"));
  std::ofstream(path("file.bin")) << "kept";
  std::ofstream(path("held.bin")) << "kept";
  // Taken after the three entries are made and before the first write, so a leftover temporary
  // file would show as an extra name.
  const std::vector<std::string> before = names();
  // Windows replaces no file another handle holds without sharing its
  // deletion (as a viewer holds the file it shows).
  auto write_held_open = [this] {
    // The stream stays open until the lambda returns, so the write meets the open handle, and the
    // later slurp and TearDown do not. Overwrite is true, so the refusal cannot be the "exists"
    // one.
    std::ifstream held(path("held.bin"));
    return write_file_atomically(path("held.bin"), {1}, true);
  };
  const std::string missing = path("no\\such\\folder\\a.fits");
  // One byte over the limit of 255 that the message reports.
  const std::string long_name = path(std::string(256, 'n'));
  struct Case {
    const char *what;
    std::string message;
    std::string expected;  // the message's beginning
  };
  // The calls in this table run here, in the order listed, before the loop looks at a message. The
  // folder is checked without overwrite and still gets the message about its type, not the
  // "exists" one.
  const Case cases[] = {
      {"a folder, not replaced", write_file_atomically(path("folder.fits"), {1}, true),
       path("folder.fits") + " is a directory, not a regular file; it is not replaced"},
      {"a folder, checked", check_target(path("folder.fits"), false),
       path("folder.fits") + " is a directory, not a regular file; it is not replaced"},
      {"a file kept", write_file_atomically(path("file.bin"), {1}, false),
       path("file.bin") + " exists (use --overwrite to replace it)"},
      {"a file held open", write_held_open(), "cannot write " + path("held.bin") + ": "},
      {"a folder missing, written", write_file_atomically(missing, {1}, false),
       "cannot create a file in " + path("no\\such\\folder") + " for " + missing + ": "},
      {"a folder missing, checked", check_writable(missing),
       "cannot write " + missing + ": its folder " + path("no\\such\\folder") + ": "},
      {"a file as the folder", check_writable(path("file.bin\\a.fits")),
       "cannot write " + path("file.bin\\a.fits") + ": " + path("file.bin") + " is not a folder"},
      {"a name too long", check_writable(long_name),
       "cannot write " + long_name + ": the name is 256 bytes long, the folder takes at most 255"},
  };
  for (const Case &c : cases) {
    // A match at position 0 means the message begins with the expected text; what follows a final
    // ": " is left unchecked.
    EXPECT_EQ(c.message.rfind(c.expected, 0), 0u) << c.what << ": " << c.message;
    EXPECT_GT(c.message.size(), c.expected.size() - 1) << c.what;
  }
  EXPECT_EQ(names(), before) << "no file replaced, no temporary file left";
  EXPECT_EQ(slurp(path("file.bin")), "kept");
  EXPECT_EQ(slurp(path("held.bin")), "kept");
  EXPECT_EQ(check_writable(path("new.fits")), "");
  EXPECT_EQ(names(), before) << "the folder's check leaves nothing";
}

TEST_F(FileOutputWindows, SameFileByIdentity) {
  std::ofstream(path("a.fits")) << "x";
  std::ofstream(path("b.fits")) << "x";
  fs::create_directory(path("sub"));
  fs::create_hard_link(path("a.fits"), path("hard.png"));
  struct Case {
    std::string a, b;
    bool same;
  };
  // b.fits holds the same byte as a.fits, so equal contents must not count as the same file;
  // sub\a.fits shares just the last name and does not exist.
  const Case cases[] = {
      {path("a.fits"), path("a.fits"), true},
      {path("a.fits"), path("sub\\..\\a.fits"), true},
      {path("a.fits"), dir_.generic_string() + "/a.fits", true},
      {path("a.fits"), path("hard.png"), true},
      {path("a.fits"), path("b.fits"), false},
      {path("a.fits"), path("sub\\a.fits"), false},
  };
  for (const Case &c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
