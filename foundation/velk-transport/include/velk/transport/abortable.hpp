// The transports answer an operation cut short by a cancellation (a race's timer or token, an
// abort) with an I/O error value, ECANCELED. Inside a race that looks like an operation that
// completed with an error; turned back into the abort it is, the race reports its timer or token
// instead. Wrap an operation this way wherever its caller must not take a cancellation for a
// failed link (the server skeleton's accepts, the Modbus and DL/T 645 sessions' reads and writes):
//
//   auto r = co_await async::race(transport::abortable(conn.read(buf)), &token, limit);
//
// A caller that looks at the outcome itself needs no wrapper: is_cancelled_io tells the cut-short
// operation from a failed one (the IEC 104 session does so for the read it races against its
// wake-up), and a race whose token or timer won says so whatever the operation answered.
#pragma once

#include <velk/async/task.hpp>
#include <velk/core/error.hpp>

#include <expected>
#include <utility>

namespace velk::transport {

// An I/O error that says only that the operation was cancelled.
bool is_cancelled_io(const core::CoreError& e);

// Ends the calling task as an abort does: the runtime and `race` take it for the cancellation.
[[noreturn]] void throw_abort();

template <class T>
void throw_if_aborted(const std::expected<T, core::CoreError>& r) {
  if (!r && is_cancelled_io(r.error())) throw_abort();
}

// `op`, with a cancelled I/O error turned back into the abort. Where one coroutine frame per
// operation counts, await the operation and call throw_if_aborted instead.
template <class T>
async::Task<std::expected<T, core::CoreError>> abortable(async::Task<std::expected<T, core::CoreError>> op) {
  auto r = co_await std::move(op);
  throw_if_aborted(r);
  co_return r;
}

}  // namespace velk::transport
