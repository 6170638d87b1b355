// The codec's headers stand without Asio and the task runtime: a unit that includes them pays for
// neither. Checked when this file compiles.
#include "velk/iec104/apci.hpp"
#include "velk/iec104/asdu.hpp"
#include "velk/iec104/describe.hpp"
#include "velk/iec104/link.hpp"

#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP) || defined(BOOST_ASIO_AWAITABLE_HPP)
#error "an IEC 104 codec header includes Asio"
#endif
