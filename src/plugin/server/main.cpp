// The program entry of the Dadared server.
#include <cstdio>

int main() {
  std::puts("Dadared");
  return 0;
}
