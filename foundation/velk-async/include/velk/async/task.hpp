#pragma once
// The unit of asynchronous work: a lazily started coroutine run by the runtime.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace velk::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace velk::async
