// What the command tests share: a blocking invoke, a free TCP port and a browser-mode POST.
#pragma once

#include "router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <future>
#include <string>
#include <string_view>
#include <utility>

namespace velk::app::testing {

inline Answer invoke(Router& router, std::string_view command, std::string body = "{}") {
  std::promise<Answer> p;
  auto f = p.get_future();
  router.invoke(command, Payload::json(std::move(body)), [&p](Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

// Free on every interface, as the simulators bind "0.0.0.0".
inline std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});
  return a.local_endpoint().port();
}

// One command over browser mode's HTTP with the token: status and body.
inline std::pair<unsigned, std::string> post(std::uint16_t port, const std::string& command, const std::string& body,
                                             const std::string& token) {
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  beast::http::request<beast::http::string_body> req{beast::http::verb::post, "/ipc/" + command, 11};
  req.set(beast::http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(beast::http::field::authorization, "Bearer " + token);
  req.body() = body;
  req.prepare_payload();
  beast::http::write(sock, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(sock, buf, res);
  return {res.result_int(), res.body()};
}

}  // namespace velk::app::testing
