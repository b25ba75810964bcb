// The log target of the VM manager's lines, whichever of its files writes them.
#pragma once

#include <string_view>

namespace kavrik {

inline constexpr std::string_view kVmManagerLogTarget = "kavrik_lib::vm::manager";

}  // namespace kavrik
