// Builds without the OPC UA simulator have no OPC UA commands: their names stay unknown.
#include "commands.hpp"

namespace velk::app {
std::span<const CommandSpec> opcua_commands() { return {}; }
}  // namespace velk::app
