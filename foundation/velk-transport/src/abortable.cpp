/*
 * Cancellation expressed two ways: thrown as Asio's operation_aborted, and recognised in a
 * returned error by the matching errno value, ECANCELED.
 */
#include "velk/transport/abortable.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace velk::transport {

bool is_cancelled_io(const core::CoreError& e) {
  return e.kind() == core::CoreError::Kind::Io && e.io_error().os_code() == ECANCELED;
}

void throw_abort() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace velk::transport
