// Stand-in for the overlay-network daemon `ovalnet`, which the storage
// backends copy to usr/bin/ovalnet in the images of VMs on the overlay
// network. Tests only need a real program at that place: it runs, says what
// it is and ends. It has no fault knobs.
#include <cstdio>

int main() {
  std::puts("ovalnet stand-in (overlay-network daemon)");
  return 0;
}
