// The interface has no code of its own; this unit keeps its vtable anchored
// in the library.
#include "vorn_compute_server/cloud/hypervisor/driver.hpp"
