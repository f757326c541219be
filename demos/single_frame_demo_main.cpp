// The single_frame_demo program: its body is morvax_demo::run_single_frame_demo
// (single_frame_demo.cpp).
#include "demo_programs.h"

int main() {
  return morvax_demo::run_single_frame_demo();
}
