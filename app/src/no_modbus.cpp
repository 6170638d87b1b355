// Builds without the Modbus simulator have no Modbus commands: their names stay unknown.
#include "commands.hpp"

namespace velk::app {
std::span<const CommandSpec> modbus_commands() { return {}; }
}  // namespace velk::app
