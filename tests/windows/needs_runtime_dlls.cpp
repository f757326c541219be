// A program that uses the C++ runtime, linked against its DLLs: the input
// of the dependency check's own test.
#include <iostream>
#include <string>

int main(int argc, char **) {
  std::cout << std::string(static_cast<std::size_t>(argc), '*') << '\n';
  return 0;
}
