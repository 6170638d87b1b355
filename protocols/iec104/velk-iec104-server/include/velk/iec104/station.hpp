// The controlled station of one simulated device: its points, the command selections of its
// sessions, request handling and the broadcast of spontaneous changes. Shared by every session of
// the device, its tick task and the commands; no sockets here.
#pragma once

#include "velk/async/broadcast.hpp"
#include "velk/async/clock.hpp"
#include "velk/iec104/asdu.hpp"
#include "velk/iec104/cot.hpp"
#include "velk/iec104/link.hpp"
#include "velk/iec104/qualifier.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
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

// The points of a station, ascending by address in one array: an interrogation walks them in order
// (thousands per request, so they lie together in memory), lookups search them, and an address is
// added only when a point is set at an address the station did not have (never at the rate of
// traffic). The calls are those of an ordered map. Whatever may change an entry (the calls that
// give a mutable entry) moves its version.
class PointTable {
 public:
  using Entry = std::pair<std::uint32_t, InformationElement>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  std::uint64_t version() const { return version_; }
  // Moves with every change of an entry, its value included (replace_value keeps the version).
  std::uint64_t changes() const { return version_ + values_; }
  iterator begin() {
    ++version_;
    return entries_.begin();
  }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

  const_iterator lower_bound(std::uint32_t ioa) const {
    return std::lower_bound(entries_.begin(), entries_.end(), ioa,
                            [](const Entry& e, std::uint32_t a) { return e.first < a; });
  }
  iterator lower_bound(std::uint32_t ioa) {
    ++version_;
    return entries_.begin() + (std::as_const(*this).lower_bound(ioa) - entries_.cbegin());
  }
  const_iterator upper_bound(std::uint32_t ioa) const {
    return std::upper_bound(entries_.begin(), entries_.end(), ioa,
                            [](std::uint32_t a, const Entry& e) { return a < e.first; });
  }
  const_iterator find(std::uint32_t ioa) const {
    auto it = lower_bound(ioa);
    return it != end() && it->first == ioa ? it : end();
  }
  iterator find(std::uint32_t ioa) {
    auto it = lower_bound(ioa);
    return it != end() && it->first == ioa ? it : end();
  }
  void insert_or_assign(std::uint32_t ioa, InformationElement e) {
    auto it = lower_bound(ioa);  // moves the version
    if (it != end() && it->first == ioa) {
      it->second = std::move(e);
    } else {
      entries_.emplace(it, ioa, std::move(e));
    }
  }

  // Replaces the element at `ioa` when it holds one of the same kind; the version stays (the
  // table's shape, and every other entry, are as they were). False when it does not.
  bool replace_value(std::uint32_t ioa, const InformationElement& e) {
    auto it = std::as_const(*this).find(ioa);
    if (it == entries_.cend() || it->second.index() != e.index()) return false;
    entries_[static_cast<std::size_t>(it - entries_.cbegin())].second = e;
    ++values_;
    return true;
  }

  // The table of a map's entries (a map puts a configuration in order, the last of an address winning).
  void assign(std::map<std::uint32_t, InformationElement> sorted) {
    ++version_;
    entries_.clear();
    entries_.reserve(sorted.size());
    for (auto& [ioa, e] : sorted) entries_.emplace_back(ioa, std::move(e));
  }

 private:
  std::vector<Entry> entries_;
  std::uint64_t version_ = 0;
  std::uint64_t values_ = 0;
};

// Spontaneous ASDUs are shared, not copied, by every receiver.
using ChangeRef = std::shared_ptr<const Asdu>;
using ChangeReceiver = async::BroadcastReceiver<ChangeRef>;
// Who made a request: selections belong to the session that made them.
using SessionId = std::uint64_t;

class Station : public std::enable_shared_from_this<Station> {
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
  // The data of an interrogation come as `replies.stream` (see interrogation_stream).
  void handle_request(const Asdu& request, SessionId session, Replies& replies);
  // As above, the interrogation's data included as ASDUs.
  void handle_request(const Asdu& request, SessionId session, std::vector<Asdu>& replies);
  std::vector<Asdu> handle_request(const Asdu& request, SessionId session);
  // Answers a well-formed activation of a (counter) interrogation of this station from its
  // octets, with the replies handle_request gives it; false for any other request, which
  // handle_request answers (the refusals among them).
  bool answer_echo(std::span<const std::uint8_t> request, EchoReplies& replies) const;
  // The data ASDUs of a (counter) interrogation: grouped by type id in ascending order, each group
  // in ascending address order, cut to fit one APDU each.
  std::vector<Asdu> interrogation_response(bool counters, std::uint8_t cause) const;
  // The same ASDUs as a stream, each encoded when it is taken, from the values the points hold
  // then: none is older than a change published before it, and a link sends the first while the
  // rest are not built yet. Addresses a group has passed are not visited again: a point whose kind
  // changes meanwhile is carried by its spontaneous change.
  std::unique_ptr<ReplyStream> interrogation_stream(bool counters, std::uint8_t cause, bool test) const;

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

  // Where the walk of an interrogation's data has got to: the type id being sent (0 once all are),
  // the next address of that type, and the type ids still to come, met while walking the points.
  struct DataWalk {
    std::uint8_t type = 0;
    std::uint32_t next_ioa = 0;
    std::size_t at = 0;  // where next_ioa was in the table: no search while the table is unchanged
    std::bitset<256> later;
    // The same place in the same walk (`at` is only a hint).
    bool same_place(const DataWalk& o) const { return type == o.type && next_ioa == o.next_ioa && later == o.later; }
  };
  struct DataCursor {
    bool counters = false;
    std::uint8_t cot_octet = 0;
    DataWalk walk;
    std::size_t taken = 0;  // ASDUs given so far
    // The table version whose kept ASDUs the cursor has followed from the first: it is where the
    // next one starts without comparing the walks.
    std::optional<std::uint64_t> following;
  };
  // The data ASDUs of the interrogations since the points last changed, as they were encoded:
  // the next interrogation copies them instead of encoding the points again. Each ASDU with the
  // walk after it; the cause octet is the one of the interrogation that encoded it.
  struct EncodedData {
    std::uint64_t version = 0;  // of the point table
    std::vector<std::uint8_t> octets;
    struct Asdu {
      std::size_t end = 0;  // in octets; each ASDU lies after room for a frame header
      DataWalk after;
    };
    std::vector<Asdu> asdus;
  };
  class DataStream;

  Station(StationConfig config, const async::Clock& clock);
  void publish(std::uint8_t type_id, std::uint32_t ioa, InformationElement element);
  // Appends the next data ASDU of an interrogation after `gap` octets left for the caller; false
  // (nothing appended) when all are sent. Under points_m_.
  bool next_data(DataCursor& c, std::vector<std::uint8_t>& out, std::size_t gap) const;
  // The rest of the cursor's ASDUs are all kept ones. Under points_m_.
  bool kept_to_end(const DataCursor& c) const;
  // Up to sizes.size() of the kept ASDUs that follow the cursor's last, as next_data gives them,
  // their sizes to `sizes`; 0 when the cursor does not follow the kept ones or they are all taken.
  // Under points_m_.
  std::size_t next_kept(DataCursor& c, std::vector<std::uint8_t>& out, std::span<std::size_t> sizes,
                        std::size_t gap) const;
  // A point's new value of the same kind written into the kept data that carry it.
  void rewrite_kept(std::uint32_t ioa, const InformationElement& e);
  // next_data from the points themselves.
  bool encode_data(bool counters, std::uint8_t cot_octet, DataWalk& w, std::vector<std::uint8_t>& out) const;
  void answer(const Asdu& r, SessionId session, Replies& replies);
  void command(const Asdu& r, SessionId session, std::vector<Asdu>& out);

  const std::uint16_t common_addr_;
  const std::set<std::uint32_t> writable_;
  const async::Duration select_timeout_;
  const async::Clock* clock_;
  mutable std::mutex points_m_;
  PointTable points_;
  // Under points_m_: station (0) and counter (1) interrogations.
  mutable std::array<EncodedData, 2> encoded_;
  mutable std::mutex selections_m_;
  std::map<std::pair<std::uint32_t, SessionId>, Selection> selections_;
  std::atomic<SessionId> next_session_{1};
  const std::function<void(const Asdu&)> on_change_;
  async::BroadcastSender<ChangeRef> changes_;
};

// The station as the application of one session's link.
class StationApplication final : public LinkApplication {
 public:
  StationApplication(Station& station, SessionId session)
      : station_(station),
        session_(session),
        station_interrogation_{C_IC_NA_1,
                               1,
                               cot::kActivation,
                               0,
                               static_cast<std::uint8_t>(station.common_addr()),
                               static_cast<std::uint8_t>(station.common_addr() >> 8),
                               0,
                               0,
                               0,
                               qoi::kStation},
        global_interrogation_(station_interrogation_) {
    global_interrogation_[4] = static_cast<std::uint8_t>(kGlobalCommonAddr);
    global_interrogation_[5] = static_cast<std::uint8_t>(kGlobalCommonAddr >> 8);
  }
  void handle_request(const Asdu& request, Replies& replies) override {
    station_.handle_request(request, session_, replies);
  }
  bool answer_echo(std::span<const std::uint8_t> request, EchoReplies& replies) override {
    return station_.answer_echo(request, replies);
  }
  // A master asks for a station interrogation first of all, once data transfer has started.
  std::unique_ptr<ReplyStream> stream_ahead() override {
    return station_.interrogation_stream(false, cot::kInterrogated, false);
  }
  // As most masters send it: to this station's own address, no originator, object address 0.
  std::span<const std::uint8_t> request_ahead() const override { return station_interrogation_; }
  // The same request to every station answered as the one to this station's own address.
  std::span<const std::uint8_t> request_ahead_alike() const override { return global_interrogation_; }

 private:
  Station& station_;
  SessionId session_;
  std::array<std::uint8_t, kAsduHeaderSize + kIoaSize + 1> station_interrogation_;
  std::array<std::uint8_t, kAsduHeaderSize + kIoaSize + 1> global_interrogation_;
};

}  // namespace velk::iec104
