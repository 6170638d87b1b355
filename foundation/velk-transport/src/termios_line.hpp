// The termios translation of a serial line's settings, kept pure so it can be
// checked field by field (a pseudo-terminal forces 8N1 and proves nothing).
#pragma once

#include <asm/termbits.h>

#include <velk/transport/options.hpp>

namespace velk::transport::detail {

// Raw mode with the five line settings applied over `current`.
struct termios2 make_line_termios(const struct termios2& current, const SerialOptions& options);

// The B-constant of a standard rate, or 0 when the rate needs BOTHER.
unsigned standard_speed_code(unsigned baud);

}  // namespace velk::transport::detail
