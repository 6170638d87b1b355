// The controlled station of one simulated device: its points, the command selections of its
// sessions, request handling and the broadcast of spontaneous changes. Shared by every session of
// the device, its tick task and the commands; no sockets here.
#pragma once

#include "velk/async/broadcast.hpp"
#include "velk/async/clock.hpp"
#include "velk/iec104/asdu.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velk::iec104 {

enum class PointKind : std::uint8_t { Single, Double, Step, Normalized, Scaled, Float, Bitstring, Counter };

struct StationPoint {
  std::uint32_t ioa = 0;
  PointKind kind = PointKind::Single;
  double value = 0;
  bool writable = false;
  bool operator==(const StationPoint&) const = default;
};

inline constexpr std::size_t kChangeCapacity = 256;
// The common address every station answers for (interrogations, clock sync, reset process).
inline constexpr std::uint16_t kGlobalCommonAddr = 0xFFFF;
inline constexpr std::chrono::seconds kDefaultSelectTimeout{30};

struct StationConfig {
  std::uint16_t common_addr = 1;
  std::vector<StationPoint> points;
  // How long a selection waits for its execute.
  async::Duration select_timeout = kDefaultSelectTimeout;
  std::size_t change_capacity = kChangeCapacity;
  // Told of each spontaneous ASDU as it is published, on the publishing thread and before the
  // sessions get it (whatever shows the station's data); empty: nobody is told.
  std::function<void(const Asdu&)> on_change;
};

// The monitor element a configured point starts with. Fails for a float beyond single precision.
std::expected<InformationElement, Iec104Error> make_element(PointKind kind, double value);
// The type id of a point kind (1, 3, 5, 9, 11, 13, 7, 15).
std::uint8_t point_type_id(PointKind kind);

// Spontaneous ASDUs are shared, not copied, by every receiver.
using ChangeRef = std::shared_ptr<const Asdu>;
using ChangeReceiver = async::BroadcastReceiver<ChangeRef>;
// Who made a request: selections belong to the session that made them.
using SessionId = std::uint64_t;

class Station {
 public:
  // Builds the point map in configuration order (a later point with the same address replaces an
  // earlier one). Fails with "IOA {} 浮点值超出单精度范围" for a float point beyond single precision.
  static std::expected<std::shared_ptr<Station>, std::string> create(StationConfig config,
                                                                     const async::Clock& clock = async::system_clock());

  std::uint16_t common_addr() const { return common_addr_; }
  bool writable(std::uint32_t ioa) const { return writable_.contains(ioa); }

  // Stores the element and publishes it as one spontaneous ASDU. Refuses `Raw` ("non-monitor payload").
  std::expected<void, std::string> set_point(std::uint32_t ioa, InformationElement element);
  // Sets a point from a number, keeping its kind (as a configured value is read: truncated and
  // clamped for integer kinds). Fails with "IOA {} 不在点表" for an unknown address and with the
  // codec's text for a float beyond single precision.
  std::expected<void, std::string> set_value(std::uint32_t ioa, double value);
  // A new receiver of the changes published from now on.
  ChangeReceiver subscribe() const { return changes_.subscribe(); }

  // A session's identity for its selections; `end_session` drops what it selected.
  SessionId begin_session();
  void end_session(SessionId session);

  // The replies to one request, in sending order; may change points and selections and publish.
  void handle_request(const Asdu& request, SessionId session, std::vector<Asdu>& replies);
  std::vector<Asdu> handle_request(const Asdu& request, SessionId session);
  // The data ASDUs of a (counter) interrogation: grouped by type id, cut to fit one APDU each.
  std::vector<Asdu> interrogation_response(bool counters, std::uint8_t cause) const;

  // A copy of every point, ascending by address (one brief lock).
  std::vector<std::pair<std::uint32_t, InformationElement>> snapshot() const;
  std::optional<InformationElement> point(std::uint32_t ioa) const;
  std::size_t selections() const;

  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

 private:
  struct Selection {
    InformationElement command;  // with its select bit cleared
    async::TimePoint expires;
  };

  Station(StationConfig config, const async::Clock& clock);
  void publish(std::uint8_t type_id, std::uint32_t ioa, InformationElement element);
  void answer(const Asdu& r, SessionId session, std::vector<Asdu>& out);
  void command(const Asdu& r, SessionId session, std::vector<Asdu>& out);

  const std::uint16_t common_addr_;
  const std::set<std::uint32_t> writable_;
  const async::Duration select_timeout_;
  const async::Clock* clock_;
  mutable std::mutex points_m_;
  std::map<std::uint32_t, InformationElement> points_;
  mutable std::mutex selections_m_;
  std::map<std::pair<std::uint32_t, SessionId>, Selection> selections_;
  std::atomic<SessionId> next_session_{1};
  const std::function<void(const Asdu&)> on_change_;
  async::BroadcastSender<ChangeRef> changes_;
};

}  // namespace velk::iec104
