// Builds without the IEC 104 simulator have no IEC 104 commands: their names stay unknown.
#include "commands.hpp"

namespace velk::app {
std::span<const CommandSpec> iec104_commands() { return {}; }
}  // namespace velk::app
