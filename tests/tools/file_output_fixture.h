// The file writers' tests, POSIX and Windows: each test in a fresh folder of
// its own, removed after it, with the folder's names and a file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/test_directory.h"

class InAFolder : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::fresh_test_directory(::testing::TempDir()); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  // The folder's names, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
      all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  }
  static std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  std::filesystem::path dir_;
};
