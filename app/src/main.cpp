#include <fmt/core.h>

int main() {
  fmt::print("=== brask-one-app started ===\n");
  return 0;
}
