// A fresh directory for the running test, named after it and after the
// build tree it runs from, so that tests running in parallel never share
// files, not even the same test run from two build trees at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// <root>/<suite>.<test>.<tree>, empty. The '/' of parameterised names (and
// '\\' and ':') become '_', so the name stays one path component; <tree> is
// a hash of the working directory ctest runs the test in (its build tree).
inline std::filesystem::path fresh_test_directory(const std::filesystem::path &root) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char &c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  std::uint32_t tree = 2166136261u;  // FNV-1a
  for (unsigned char c : std::filesystem::current_path().generic_string()) {
    tree ^= c;
    tree *= 16777619u;
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(tree));
  const std::filesystem::path dir = root / (name + suffix);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace test_support
