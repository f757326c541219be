// The live_demo program: its body is morvax_demo::run_live_demo (live_demo.cpp).
#include "demo_programs.h"

int main() {
  return morvax_demo::run_live_demo();
}
