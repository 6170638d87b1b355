#include "http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace velk::update::http {

namespace {

using Clock = std::chrono::steady_clock;

struct Exchange {
  BodySink* sink = nullptr;
  std::chrono::milliseconds read_limit{};
  Clock::time_point last_activity = Clock::now();
  bool timed_out = false;

  Response current;       // the response whose headers are arriving or arrived last
  bool complete = false;  // its header block has ended
  bool started = false;   // sink->start has been called
  bool stopped = false;

  bool start_sink() {
    started = true;
    if (!sink->start(current)) stopped = true;
    return !stopped;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.last_activity = Clock::now();
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer): forget the last one's headers.
    ex.current = Response{};
    ex.complete = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      for (char c : line.substr(sp + 1, 3)) status = status * 10 + (c - '0');
      ex.current.status = status;
    }
  } else if (trim(line).empty()) {
    if (ex.current.status >= 200) ex.complete = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    ex.current.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.last_activity = Clock::now();
  if (ex.stopped) return 0;
  if (!ex.started && !ex.start_sink()) return 0;
  if (!ex.sink->data(std::span<const char>(data, size * n))) {
    ex.stopped = true;
    return 0;
  }
  return size * n;
}

// libcurl has no limit on one wait for data; this is it. Called at least about once a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (Clock::now() - ex.last_activity > ex.read_limit) {
    ex.timed_out = true;
    return 1;
  }
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The scheme as libcurl reads it: case does not matter.
bool starts_over_tls(std::string_view url) {
  constexpr std::string_view kTls = "https://";
  return url.size() >= kTls.size() && lower(url.substr(0, kTls.size())) == kTls;
}

bool is_followed_redirect(const Response& r) {
  return r.status >= 300 && r.status < 400 && r.header("location") != nullptr;
}

}  // namespace

Outcome get(const Request& request, BodySink& sink) {
  global_init();
  // Exchanges run on pool threads that may outlive the library's own clean-up at exit: the
  // TLS library's per-thread state goes with each exchange.
  struct ThreadStateRelease {
    ~ThreadStateRelease() { OPENSSL_thread_stop(); }
  } release;
  Outcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) {
    out.error = "the HTTP client could not be created";
    return out;
  }
  Exchange ex;
  ex.sink = &sink;
  ex.read_limit = request.limits.read;

  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& line : request.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An exchange begun over TLS stays on it: a redirect to plain http would hand the manifest
  // (and with it the digest that vouches for the package) to anyone on the path.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, starts_over_tls(request.url) ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // An empty proxy text also overrides the proxy environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.settings != nullptr && !request.settings->ca_file.empty()) {
    // The bundle replaces the system's trust store. libcurl would otherwise also search the CA
    // folder it was built with (CURLOPT_CAPATH, /etc/ssl/certs on Debian), so a server signed by
    // any CA the system trusts would pass. (This libcurl has no built-in fallback to OpenSSL's
    // default paths and no native store on Linux: these two options are the whole store.)
    curl_easy_setopt(c, CURLOPT_CAINFO, request.settings->ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kCopyBlock));
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  const CURLcode rc = curl_easy_perform(c);

  const bool have_response = ex.complete && !(rc != CURLE_OK && is_followed_redirect(ex.current));
  if (have_response) {
    out.response = ex.current;
    // The sink decides on every final response, also one whose body then failed.
    if (!ex.started && !ex.stopped) ex.start_sink();
  }
  out.stopped_by_sink = ex.stopped;
  if (rc != CURLE_OK && !(ex.stopped && rc == CURLE_WRITE_ERROR)) {
    if (ex.timed_out) {
      out.error = fmt::format("no data received for {} ms", request.limits.read.count());
    } else if (errbuf[0] != '\0') {
      out.error = fmt::format("{}: {}", curl_easy_strerror(rc), errbuf);
    } else {
      out.error = curl_easy_strerror(rc);
    }
  }
  return out;
}

}  // namespace velk::update::http
