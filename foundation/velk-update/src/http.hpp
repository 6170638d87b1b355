// Internal: one blocking HTTP(S) GET through libcurl with the updater's fixed client rules
// (http and https only, at most 5 redirects and none from https to http, no proxy, TLS peer and
// host verification on).
#pragma once

#include "velk/update/update.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::update::http {

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, the last value of each

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// Receives the final response: `start` once its headers are complete (before the first body
// bytes, or at the end when it has no body), then the body piece by piece. Returning false ends
// the exchange at once; that is not an error of the exchange.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool start(const Response& response) = 0;
  virtual bool data(std::span<const char> bytes) = 0;
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;            // empty: none of the program's own
  HttpLimits limits;
  const Settings* settings = nullptr;
};

struct Outcome {
  // Set when a final response arrived (whatever its status).
  std::optional<Response> response;
  bool stopped_by_sink = false;
  // The client's description when the exchange failed: no response at all, or a body that
  // could not be read to its end.
  std::string error;
  bool ok() const { return error.empty(); }
};

Outcome get(const Request& request, BodySink& sink);

}  // namespace velk::update::http
