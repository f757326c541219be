// Files written whole or not at all, and only regular files replaced.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_output_fixture.h"
#include "morvax/imaging/file_output.h"

namespace {

namespace fs = std::filesystem;
using morvax::imaging::check_target;
using morvax::imaging::same_file;
using morvax::imaging::write_file_atomically;

// Runs check_target, write_file_atomically and same_file on real files, with POSIX and Linux calls
// making the links, nodes and full disk that the cases need. An empty string from the first two
// means allowed or written and any other is the message, so most checks compare strings and then
// look at what the folder holds. One test mounts a small file system inside the test's folder and
// sets the flag that TearDown reads. The unmount has to come before the base class deletes the
// folder, because a mount point cannot be removed.
class FileOutput : public InAFolder {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2((dir_ / "small").c_str(), MNT_DETACH);
    InAFolder::TearDown();
  }

  bool mounted_ = false;
};

TEST_F(FileOutput, OnlyRegularFilesMayBeReplaced) {
  std::ofstream(path("file")) << "x";
  fs::create_directory(path("folder"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
  // Making a device node takes privilege on Linux; without it the assertion ends the test here.
  ASSERT_EQ(::mknod(path("device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // The link leads to a regular file, so a check that followed it would allow the replacement.
  fs::create_symlink("file", path("link"));
  struct Case {
    const char *name;
    bool overwrite;
    std::string expected;  // "" allowed
  };
  // The link is refused for its type even without overwrite, where "file" gets the "exists"
  // message: the type is judged first.
  const Case cases[] = {
      {"missing", false, ""},
      {"missing", true, ""},
      {"file", false, "exists (use --overwrite to replace it)"},
      {"file", true, ""},
      {"folder", true, "is a directory, not a regular file"},
      {"fifo", true, "is a FIFO, not a regular file"},
      {"device", true, "is a character device, not a regular file"},
      {"link", true, "is a symbolic link, not a regular file"},
      {"link", false, "is a symbolic link, not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.overwrite ? " with overwrite" : ""));
    const std::string refusal = check_target(path(c.name), c.overwrite);
    // Type refusals carry a further ending: "folder" gives its path, " is a directory, not a
    // regular file" and "; it is not replaced".
    if (c.expected.empty())
      EXPECT_EQ(refusal, "");
    else
      EXPECT_EQ(refusal,
                path(c.name) + " " + c.expected +
                    (c.expected.find("not a regular") != std::string::npos ? "; it is not replaced"
                                                                           : ""));
    // Writing just the refused cases keeps "missing" from being created, which the listing below
    // relies on.
    if (!c.expected.empty()) {
      EXPECT_NE(write_file_atomically(path(c.name), {1, 2, 3}, c.overwrite), "");
    }
  }
  EXPECT_TRUE(fs::is_character_file(path("device")));
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(slurp(path("file")), "x");
  EXPECT_EQ(names(), (std::vector<std::string>{"device", "fifo", "file", "folder", "link"}));
}

TEST_F(FileOutput, WritesTheBytesAndReplacesOnlyWhenAsked) {
  ASSERT_EQ(write_file_atomically(path("a.bin"), {'o', 'n', 'e'}, false), "");
  EXPECT_EQ(slurp(path("a.bin")), "one");
  struct stat st {};
  ASSERT_EQ(::stat(path("a.bin").c_str(), &st), 0);
  // The mask can be read only by setting another, so it is zero for a moment and then put back.
  // With a mask of 022 the file must have 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the permissions of a new file";
  EXPECT_EQ(write_file_atomically(path("a.bin"), {'t', 'w', 'o'}, false),
            path("a.bin") + " exists (use --overwrite to replace it)");
  EXPECT_EQ(slurp(path("a.bin")), "one");
  ASSERT_EQ(write_file_atomically(path("a.bin"), {'t', 'w', 'o'}, true), "");
  EXPECT_EQ(slurp(path("a.bin")), "two");
  // A name with no folder goes to the working folder.
  const fs::path here = fs::current_path();
  // The working folder belongs to the whole process. The write is checked with EXPECT, not ASSERT,
  // so that a failure still reaches the line that restores it.
  fs::current_path(dir_);
  EXPECT_EQ(write_file_atomically("b.bin", {'b'}, false), "");
  fs::current_path(here);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST_F(FileOutput, AFailedWriteLeavesNothing) {
  const std::string missing = path("no/such/folder/a.bin");
  const std::string error = write_file_atomically(missing, {1}, false);
  // rfind from position 0 can match only at the start, so this is a test of the message's
  // beginning.
  EXPECT_EQ(error.rfind("cannot create a file in " + path("no/such/folder"), 0), 0u) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

  fs::create_directory(dir_ / "small");
  if (::mount("morvax_test", (dir_ / "small").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Set as soon as the mount succeeds, so that TearDown unmounts whatever fails below; after a
  // skip it stays false.
  mounted_ = true;
  const std::string big = path("small/big.bin");
  // 64k is 65536 bytes, too little for 200000, so the write runs out of space partway. The message
  // names the target, not a temporary file.
  EXPECT_EQ(write_file_atomically(big, std::vector<std::uint8_t>(200000, 7), false),
            "cannot write " + big + ": No space left on device");
  EXPECT_TRUE(fs::is_empty(dir_ / "small")) << "no file, no temporary file";
  EXPECT_EQ(
      write_file_atomically(path("small/fits.bin"), std::vector<std::uint8_t>(1000, 7), false), "");
}

TEST_F(FileOutput, SameFileByIdentity) {
  std::ofstream(path("a.fits")) << "x";
  fs::create_hard_link(path("a.fits"), path("hard.png"));
  fs::create_symlink("a.fits", path("soft.png"));
  fs::create_directory(path("sub"));
  fs::create_directory_symlink(".", path("here"));
  struct Case {
    std::string a, b;
    bool same;
  };
  // The names with "new" do not exist, so they have no identity of their own to compare. "here"
  // links to the folder itself, which makes here/new.fits and new.fits the same place.
  const Case cases[] = {
      {path("a.fits"), path("hard.png"), true},        {path("a.fits"), path("soft.png"), true},
      {path("a.fits"), path("sub/../a.fits"), true},   {path("new.fits"), path("./new.fits"), true},
      {path("new.fits"), path("here/new.fits"), true}, {path("a.fits"), path("new.png"), false},
      {path("new.fits"), path("new.png"), false},
  };
  for (const auto &c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
