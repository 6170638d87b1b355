// The codec's header stands without Asio and the task runtime: a unit that includes it (the project
// model does) pays for neither. Checked when this file compiles.
#include "velk/dlt645/frame.hpp"

#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP) || defined(BOOST_ASIO_AWAITABLE_HPP)
#error "the DL/T 645 codec header includes Asio"
#endif
