// Start-up pieces of the shell itself; the run marker, previous-run check, panic hook and
// logging belong to the diagnostics state (velk/diag).
#pragma once

#include <string_view>

namespace velk::app {

inline constexpr std::string_view kAppName = "brask-one";
inline constexpr std::string_view kLogTarget = "brask_one_app";

// A simulator serving many devices and masters needs more than the usual 1024 descriptors:
// the soft open-file limit is raised to the hard one.
void raise_open_file_limit();

}  // namespace velk::app
