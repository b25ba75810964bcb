// Stand-in for the guest init program `kavrik-init`, which the storage
// backends copy to the root of every guest image and the guest kernel starts
// as its init. Tests only need a real program at that place: it runs, says
// what it is and ends. It has no fault knobs.
#include <cstdio>

int main() {
  std::puts("kavrik-init stand-in (guest init program)");
  return 0;
}
