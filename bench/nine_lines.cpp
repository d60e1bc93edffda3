// A C++ program that prints nine lines through the C++ streams and exits:
// the floor for the start-up of a listing, C++ runtime included.
#include <iostream>

int main() {
  for (int i = 1; i <= 9; ++i) std::cout << "scenario_" << i << ": test\n";
  return 0;
}
