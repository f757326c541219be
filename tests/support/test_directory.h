// A fresh directory for the running test, named after it, so that tests
// running in parallel never share files.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// <root>/<suite>.<test>, empty. The '/' of parameterised names (and '\\'
// and ':') become '_', so the name stays one path component.
inline std::filesystem::path fresh_test_directory(const std::filesystem::path &root) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char &c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  const std::filesystem::path dir = root / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace test_support
