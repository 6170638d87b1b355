// The only translation unit that sees <asm/termbits.h>.
#include "termios_line.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "serial_line.hpp"

namespace velk::transport::detail {

unsigned standard_speed_code(unsigned baud) {
  struct Rate {
    unsigned baud;
    unsigned code;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& r : kRates) {
    if (r.baud == baud) return r.code;
  }
  return 0;
}

struct termios2 make_line_termios(const struct termios2& current, const SerialOptions& o) {
  struct termios2 t = current;
  // Raw mode, as cfmakeraw does it.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  // A non-blocking read must see EAGAIN on an idle line: with VMIN 0 the
  // line discipline returns 0, which reads as end of file.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  switch (o.data_bits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  if (o.stop_bits == 2) t.c_cflag |= CSTOPB;
  switch (o.parity) {
    case Parity::None:
      break;
    case Parity::Even:
      t.c_cflag |= PARENB;
      t.c_iflag |= INPCK;
      break;
    case Parity::Odd:
      t.c_cflag |= PARENB | PARODD;
      t.c_iflag |= INPCK;
      break;
  }
  switch (o.flow_control) {
    case FlowControl::None:
      break;
    case FlowControl::Hardware:
      t.c_cflag |= CRTSCTS;
      break;
    case FlowControl::Software:
      t.c_iflag |= IXON | IXOFF;
      break;
  }

  // Output speed from the B-constant when the rate has one, else BOTHER with
  // the exact rate; input speed follows the output (CIBAUD cleared).
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  const unsigned code = standard_speed_code(o.baud_rate);
  t.c_cflag |= code != 0 ? code : BOTHER;
  t.c_ispeed = o.baud_rate;
  t.c_ospeed = o.baud_rate;
  return t;
}

int claim_exclusive(int fd) {
  if (::ioctl(fd, TIOCEXCL) != 0) return errno;
  // Root ignores TIOCEXCL; the advisory lock keeps cooperating processes out too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
  return 0;
}

int configure_line(int fd, const SerialOptions& options) {
  struct termios2 current {};
  if (::ioctl(fd, TCGETS2, &current) != 0) return errno;
  struct termios2 wanted = make_line_termios(current, options);
  if (::ioctl(fd, TCSETS2, &wanted) != 0) return errno;
  return 0;
}

int set_rts_line(int fd, bool level) {
  int bits = TIOCM_RTS;
  if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) != 0) return errno;
  return 0;
}

int drain_output(int fd) {
  // tcdrain() is TCSBRK with a non-zero argument.
  while (::ioctl(fd, TCSBRK, 1) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace velk::transport::detail
