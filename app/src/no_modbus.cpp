// Builds without the simulators have no simulator commands: their names stay unknown.
#include "commands.hpp"

namespace velk::app {
std::span<const CommandSpec> modbus_commands() { return {}; }
std::span<const CommandSpec> dlt_commands() { return {}; }
}  // namespace velk::app
