// Terminal-line operations on a serial descriptor. Declared without any
// termios header: <asm/termbits.h> (termios2, BOTHER) clashes with
// <termios.h>, so the kernel structures stay inside termios_line.cpp.
#pragma once

#include <velk/transport/options.hpp>

namespace velk::transport::detail {

// Each returns 0 or an errno value.
int claim_exclusive(int fd);
int configure_line(int fd, const SerialOptions& options);
int set_rts_line(int fd, bool level);
int drain_output(int fd);

}  // namespace velk::transport::detail
