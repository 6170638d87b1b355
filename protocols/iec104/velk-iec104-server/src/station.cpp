#include "velk/iec104/station.hpp"

#include "velk/iec104/apci.hpp"
#include "velk/iec104/cot.hpp"
#include "velk/iec104/qualifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace velk::iec104 {

namespace {

// The bits of a counter interrogation's qualifier the station reads as its request: the low four,
// though RQT has six (qcc::kRequestMask). So a reserved or private request whose low four bits
// are 1 to 4 (17-20, 33-36, 49-52) is answered as that group, every other one as general.
constexpr std::uint8_t kCounterRequestBitsRead = 0x0F;

template <class T>
T clamp_trunc(double v, double lo, double hi) {
  if (std::isnan(v)) return T{0};
  return static_cast<T>(std::trunc(std::clamp(v, lo, hi)));
}

// Replies mirror the request unless said otherwise.
void positive(std::vector<Asdu>& out, const Asdu& r, std::uint8_t cause) { out.push_back(Asdu::confirm(r, cause)); }
void negative(std::vector<Asdu>& out, const Asdu& r, std::uint8_t cause) { out.push_back(Asdu::reject(r, cause)); }

bool is_command(std::uint8_t t) { return (t >= C_SC_NA_1 && t <= C_BO_NA_1) || (t >= P_ME_NA_1 && t <= P_AC_NA_1); }

// The requests this station carries out; any other type id is unknown to it.
bool handled_type(std::uint8_t t) {
  return (t >= C_SC_NA_1 && t <= C_BO_NA_1) || (t >= C_IC_NA_1 && t <= C_CS_NA_1) || t == C_RP_NA_1 ||
         (t >= P_ME_NA_1 && t <= P_AC_NA_1);
}

// A read is a request, everything else an activation; commands and interrogations may also be
// deactivated (a select broken off, an interrogation stopped). Any other cause is unknown.
bool cause_accepted(std::uint8_t t, std::uint8_t cause) {
  if (cause == (t == C_RD_NA_1 ? cot::kRequest : cot::kActivation)) return true;
  return cause == cot::kDeactivation && ((t >= C_SC_NA_1 && t <= C_BO_NA_1) || t == C_IC_NA_1);
}

// The cause of an interrogation's data: the station's or a group's; none for a qualifier the
// station does not answer.
std::optional<std::uint8_t> interrogated_cause(std::uint8_t qoi) {
  if (qoi == qoi::kUnused || qoi == qoi::kStation) return cot::kInterrogated;
  if (qoi >= qoi::kGroup1 && qoi <= qoi::kGroup16) return qoi;  // group n's cause (21 + n - 1) is its qualifier
  return std::nullopt;
}

std::uint8_t counter_interrogated_cause(std::uint8_t qcc) {
  const std::uint8_t n = qcc & kCounterRequestBitsRead;
  return (n >= qcc::kGroup1 && n <= qcc::kGroup4) ? static_cast<std::uint8_t>(cot::kCounterInterrogated + n)
                                                  : cot::kCounterInterrogated;
}

// The monitor element a command sets, quality 0.
std::optional<InformationElement> monitor_of(const InformationElement& c) {
  using namespace element;
  if (const auto* x = std::get_if<SingleCommand>(&c)) return Single{x->state, 0};
  if (const auto* x = std::get_if<DoubleCommand>(&c)) {
    const auto st = x->dcs == 1   ? DoublePointState::Off
                    : x->dcs == 2 ? DoublePointState::On
                                  : DoublePointState::Indeterminate;
    return Double{st, x->dcs, 0};
  }
  if (const auto* x = std::get_if<SetPoint>(&c)) {
    switch (x->value.kind) {
      case SetPointValue::Kind::Normalized:
        return Normalized{x->value.raw, 0};
      case SetPointValue::Kind::Scaled:
        return Scaled{x->value.raw, 0};
      case SetPointValue::Kind::Float:
        return Float{x->value.value, 0};
    }
  }
  if (const auto* x = std::get_if<BitstringCommand>(&c)) return Bitstring{x->bits, 0};
  return std::nullopt;
}

// The command with its select bit cleared: what an execute must repeat to use a selection.
InformationElement without_select(InformationElement c) {
  std::visit(
      [](auto& x) {
        if constexpr (requires { x.select; }) x.select = false;
      },
      c);
  return c;
}

bool select_bit(const InformationElement& c) {
  return std::visit(
      [](const auto& x) {
        if constexpr (requires { x.select; })
          return x.select;
        else
          return false;
      },
      c);
}

}  // namespace

std::uint8_t point_type_id(PointKind kind) {
  static constexpr std::uint8_t kIds[] = {M_SP_NA_1, M_DP_NA_1, M_ST_NA_1, M_ME_NA_1,
                                          M_ME_NB_1, M_ME_NC_1, M_BO_NA_1, M_IT_NA_1};
  return kIds[static_cast<int>(kind)];
}

std::expected<InformationElement, Iec104Error> make_element(PointKind kind, double v) {
  using namespace element;
  switch (kind) {
    case PointKind::Single:
      return Single{v != 0, 0};
    case PointKind::Double: {
      const auto k = clamp_trunc<std::uint8_t>(v, 0, 255);
      if (k == 1) return Double{DoublePointState::Off, 1, 0};
      if (k == 2) return Double{DoublePointState::On, 2, 0};
      return Double{DoublePointState::Indeterminate, k, 0};
    }
    // The wire holds seven bits of step position.
    case PointKind::Step:
      return Step{clamp_trunc<std::int8_t>(v, -64, 63), false, 0};
    case PointKind::Normalized:
      return Normalized{clamp_trunc<std::int16_t>(v, -32768, 32767), 0};
    case PointKind::Scaled:
      return Scaled{clamp_trunc<std::int16_t>(v, -32768, 32767), 0};
    case PointKind::Float: {
      auto f = to_single(v);
      if (!f) return std::unexpected(f.error());
      return Float{*f, 0};
    }
    case PointKind::Bitstring:
      return Bitstring{clamp_trunc<std::uint32_t>(v, 0, 4294967295.0), 0};
    case PointKind::Counter:
      return IntegratedTotals{clamp_trunc<std::int32_t>(v, -2147483648.0, 2147483647.0), 0, false, false, false};
  }
  return Single{};
}

Station::Station(StationConfig config, const async::Clock& clock)
    : common_addr_(config.common_addr),
      writable_([&] {
        std::set<std::uint32_t> s;
        for (const auto& p : config.points)
          if (p.writable) s.insert(p.ioa);
        return s;
      }()),
      select_timeout_(config.select_timeout),
      clock_(&clock),
      on_change_(std::move(config.on_change)),
      changes_(async::broadcast<ChangeRef>(config.change_capacity).first) {}

std::expected<std::shared_ptr<Station>, std::string> Station::create(StationConfig config, const async::Clock& clock) {
  std::map<std::uint32_t, InformationElement> points;
  for (const auto& p : config.points) {
    auto e = make_element(p.kind, p.value);
    if (!e) return std::unexpected(fmt::format("IOA {} 浮点值超出单精度范围", p.ioa));
    points.insert_or_assign(p.ioa, std::move(*e));
  }
  std::shared_ptr<Station> s(new Station(std::move(config), clock));
  s->points_.assign(std::move(points));
  return s;
}

void Station::publish(std::uint8_t type_id, std::uint32_t ioa, InformationElement element) {
  std::vector<InformationObject> objects;
  objects.push_back({ioa, std::move(element), std::nullopt});
  auto change =
      std::make_shared<const Asdu>(Asdu::make(type_id, common_addr_, cot::kSpontaneous, 0, std::move(objects)));
  if (on_change_) on_change_(*change);
  changes_.send(std::move(change));
}

std::expected<void, std::string> Station::set_point(std::uint32_t ioa, InformationElement element) {
  const auto type_id = element_type_id(element);
  if (!type_id) return std::unexpected(std::string("non-monitor payload"));
  {
    std::lock_guard lk(points_m_);
    // A simulated point changes its value, not its kind, at every tick: the kept data of the
    // interrogations stay, with the new value in them.
    if (points_.replace_value(ioa, element)) {
      rewrite_kept(ioa, element);
    } else {
      points_.insert_or_assign(ioa, element);
    }
  }
  publish(*type_id, ioa, std::move(element));
  return {};
}

std::expected<void, std::string> Station::set_value(std::uint32_t ioa, double value) {
  auto current = point(ioa);
  const auto tid = current ? element_type_id(*current) : std::nullopt;
  static constexpr std::pair<std::uint8_t, PointKind> kKinds[] = {
      {1, PointKind::Single},  {3, PointKind::Double}, {5, PointKind::Step},      {9, PointKind::Normalized},
      {11, PointKind::Scaled}, {13, PointKind::Float}, {7, PointKind::Bitstring}, {15, PointKind::Counter},
  };
  const auto* kind = tid ? std::find_if(std::begin(kKinds), std::end(kKinds), [&](auto& k) { return k.first == *tid; })
                         : std::end(kKinds);
  if (kind == std::end(kKinds)) return std::unexpected(fmt::format("IOA {} 不在点表", ioa));
  auto e = make_element(kind->second, value);
  if (!e) return std::unexpected(e.error().message());
  return set_point(ioa, std::move(*e));
}

SessionId Station::begin_session() { return next_session_.fetch_add(1); }

void Station::end_session(SessionId session) {
  std::lock_guard lk(selections_m_);
  std::erase_if(selections_, [&](const auto& kv) { return kv.first.second == session; });
}

std::size_t Station::selections() const {
  std::lock_guard lk(selections_m_);
  return selections_.size();
}

std::vector<std::pair<std::uint32_t, InformationElement>> Station::snapshot() const {
  std::lock_guard lk(points_m_);
  return {points_.begin(), points_.end()};
}

std::optional<InformationElement> Station::point(std::uint32_t ioa) const {
  std::lock_guard lk(points_m_);
  auto it = points_.find(ioa);
  if (it == points_.end()) return std::nullopt;
  return it->second;
}

std::vector<Asdu> Station::handle_request(const Asdu& request, SessionId session) {
  std::vector<Asdu> out;
  handle_request(request, session, out);
  return out;
}

void Station::handle_request(const Asdu& r, SessionId session, std::vector<Asdu>& out) {
  Replies replies;
  handle_request(r, session, replies);
  std::vector<Asdu> data;
  if (replies.stream) {
    std::vector<std::uint8_t> wire;
    while (replies.stream->next(wire)) {
      if (auto a = Asdu::decode(wire)) data.push_back(std::move(*a));
      wire.clear();
    }
  }
  const std::size_t at = std::min(replies.stream_at, replies.asdus.size());
  for (std::size_t i = 0; i < at; ++i) out.push_back(std::move(replies.asdus[i]));
  for (auto& a : data) out.push_back(std::move(a));
  for (std::size_t i = at; i < replies.asdus.size(); ++i) out.push_back(std::move(replies.asdus[i]));
}

void Station::handle_request(const Asdu& r, SessionId session, Replies& replies) {
  const std::size_t first = replies.asdus.size();
  // The broadcast address reaches every station for the station-wide requests; the answers name
  // this station.
  const std::uint8_t t = r.type_id;
  if (r.common_addr == kGlobalCommonAddr && (t == C_IC_NA_1 || t == C_CI_NA_1 || t == C_CS_NA_1 || t == C_RP_NA_1)) {
    Asdu own = r;
    own.common_addr = common_addr_;
    answer(own, session, replies);
  } else {
    answer(r, session, replies);
  }
  // A request in test mode is answered in test mode, data included (the stream is made so).
  for (std::size_t i = first; i < replies.asdus.size(); ++i) replies.asdus[i].test = r.test;
}

void Station::answer(const Asdu& r, SessionId session, Replies& replies) {
  std::vector<Asdu>& out = replies.asdus;
  const std::uint8_t t = r.type_id;
  const InformationObject* o1 = r.objects.empty() ? nullptr : &r.objects.front();
  if (is_command(t) && (!o1 || !writable_.contains(o1->ioa))) return negative(out, r, cot::kUnknownIoa);
  if (r.common_addr != 0 && r.common_addr != common_addr_) return negative(out, r, cot::kUnknownCommonAddr);
  if (!handled_type(t)) return negative(out, r, cot::kUnknownType);
  if (!cause_accepted(t, r.cause)) return negative(out, r, cot::kUnknownCause);
  // Types that name an element kind need it in the first object.
  const bool kind_ok = o1 && element_type_id(o1->element) == std::optional<std::uint8_t>(t);
  switch (t) {
    case C_SC_NA_1:
    case C_DC_NA_1:
    case C_RC_NA_1:
    case C_SE_NA_1:
    case C_SE_NB_1:
    case C_SE_NC_1:
    case C_BO_NA_1:
      if (!kind_ok) return negative(out, r, cot::kUnknownType);
      return command(r, session, out);
    case C_IC_NA_1: {
      if (!kind_ok) return negative(out, r, cot::kUnknownType);
      // An activated interrogation is committed to the session whole and runs to its termination:
      // none is left to stop.
      if (r.cause == cot::kDeactivation) return negative(out, r, cot::kDeactivationCon);
      const auto cause = interrogated_cause(std::get<element::Interrogation>(o1->element).qoi);
      if (!cause) return negative(out, r, cot::kUnknownType);
      positive(out, r, cot::kActivationCon);
      replies.stream = interrogation_stream(false, *cause, r.test);
      replies.stream_at = out.size();
      return positive(out, r, cot::kActivationTerm);
    }
    case C_CI_NA_1: {
      if (!kind_ok) return negative(out, r, cot::kUnknownType);
      const std::uint8_t cause = counter_interrogated_cause(std::get<element::CounterInterrogation>(o1->element).qcc);
      positive(out, r, cot::kActivationCon);
      replies.stream = interrogation_stream(true, cause, r.test);
      replies.stream_at = out.size();
      return positive(out, r, cot::kActivationTerm);
    }
    case C_RD_NA_1: {
      if (!o1) return negative(out, r, cot::kUnknownIoa);
      auto e = point(o1->ioa);
      if (!e) return negative(out, r, cot::kUnknownIoa);
      const auto tid = element_type_id(*e).value_or(r.type_id);
      std::vector<InformationObject> objects;
      objects.push_back({o1->ioa, std::move(*e), std::nullopt});
      out.push_back(Asdu::make(tid, common_addr_, cot::kRequest, 0, std::move(objects)));
      return;
    }
    // A time or qualifier that did not decode is refused rather than confirmed: the master must not
    // take a clock set from octets this station could not read.
    case C_CS_NA_1:
    case C_RP_NA_1:
    case P_AC_NA_1:
      if (!kind_ok) return negative(out, r, cot::kUnknownType);
      return positive(out, r, cot::kActivationCon);
    case P_ME_NA_1:
    case P_ME_NB_1:
    case P_ME_NC_1: {
      if (!kind_ok) return negative(out, r, cot::kUnknownType);
      const auto& p = std::get<element::Parameter>(o1->element);
      InformationElement e;
      switch (p.value.kind) {
        case SetPointValue::Kind::Normalized:
          e = element::Normalized{p.value.raw, p.qpm};
          break;
        case SetPointValue::Kind::Scaled:
          e = element::Scaled{p.value.raw, p.qpm};
          break;
        case SetPointValue::Kind::Float:
          e = element::Float{p.value.value, p.qpm};
          break;
      }
      {
        std::lock_guard lk(points_m_);
        points_.insert_or_assign(o1->ioa, std::move(e));
      }
      return positive(out, r, cot::kActivationCon);
    }
    default:
      return negative(out, r, cot::kUnknownType);
  }
}

class Station::DataStream final : public ReplyStream {
 public:
  DataStream(std::shared_ptr<const Station> station, DataCursor cursor)
      : station_(std::move(station)), cursor_(cursor) {}
  bool at_hand() const override {
    std::lock_guard lk(station_->points_m_);
    return station_->kept_to_end(cursor_);
  }
  // Taken ahead of `fresh`'s request, this stream gives what `fresh` would from here on only when
  // they answer the same request and no point has changed since this one's last ASDU was taken:
  // the ASDUs taken ahead then hold the values of the request's moment.
  bool continues(const ReplyStream& fresh) const override {
    const auto* f = dynamic_cast<const DataStream*>(&fresh);
    return f != nullptr && f->cursor_.taken == 0 && answers(*f->station_, f->cursor_.counters, f->cursor_.cot_octet);
  }
  // The same for a fresh stream of `station` with these settings, without making it.
  bool answers(const Station& station, bool counters, std::uint8_t cot_octet) const {
    return &station == station_.get() && counters == cursor_.counters && cot_octet == cursor_.cot_octet && unchanged();
  }
  bool unchanged() const override {
    if (!taken_at_) return false;
    std::lock_guard lk(station_->points_m_);
    return *taken_at_ == station_->points_.changes();
  }
  bool next(std::vector<std::uint8_t>& out) override {
    std::lock_guard lk(station_->points_m_);
    taken_at_ = station_->points_.changes();
    return station_->next_data(cursor_, out, 0);
  }
  std::size_t next_some(std::vector<std::uint8_t>& out, std::span<std::size_t> sizes, std::size_t gap) override {
    std::lock_guard lk(station_->points_m_);
    taken_at_ = station_->points_.changes();
    std::size_t n = 0;
    while (n < sizes.size()) {
      if (const std::size_t kept = station_->next_kept(cursor_, out, sizes.subspan(n), gap); kept > 0) {
        n += kept;
        continue;
      }
      const std::size_t at = out.size();
      if (!station_->next_data(cursor_, out, gap)) break;
      sizes[n++] = out.size() - at - gap;
    }
    return n;
  }

 private:
  std::shared_ptr<const Station> station_;
  DataCursor cursor_;
  std::optional<std::uint64_t> taken_at_;  // the points' changes() at the last take
};

// The replies handle_request builds for these requests, as octets: the confirmation and the
// termination mirror the request (type, one object, T bit, address and qualifier) with originator 0
// and the station's common address for the global one.
bool Station::answer_echo(std::span<const std::uint8_t> q, EchoReplies& replies) const {
  constexpr std::size_t kSize = kAsduHeaderSize + kIoaSize + 1;
  static_assert(kSize <= EchoReplies::kMaxSize);
  if (q.size() != kSize || (q[0] != C_IC_NA_1 && q[0] != C_CI_NA_1) || q[1] != 1 ||
      (q[2] & cot::kCauseMask) != cot::kActivation)
    return false;
  std::uint16_t ca = static_cast<std::uint16_t>(q[4] | q[5] << 8);
  if (ca == kGlobalCommonAddr) ca = common_addr_;
  if (ca != 0 && ca != common_addr_) return false;
  const bool counters = q[0] == C_CI_NA_1;
  std::uint8_t cause = 0;
  if (counters) {
    cause = counter_interrogated_cause(q[9]);
  } else if (const auto c = interrogated_cause(q[9])) {
    cause = *c;
  } else {
    return false;
  }
  const bool test = (q[2] & cot::kTestBit) != 0;
  const auto header = [&](std::array<std::uint8_t, EchoReplies::kMaxSize>& a, std::uint8_t reply_cause) {
    std::copy(q.begin(), q.end(), a.begin());
    a[2] = cot::octet(reply_cause, false, test);
    a[3] = 0;
    a[4] = static_cast<std::uint8_t>(ca);
    a[5] = static_cast<std::uint8_t>(ca >> 8);
  };
  header(replies.before, cot::kActivationCon);
  header(replies.after, cot::kActivationTerm);
  replies.size = kSize;
  // The data taken ahead while the master was quiet go on as this request's own stream when they
  // would be the same: no stream is made only to be compared and dropped.
  const auto* ahead = dynamic_cast<const DataStream*>(replies.ahead);
  replies.ahead_continues = ahead != nullptr && ahead->answers(*this, counters, cot::octet(cause, false, test));
  if (replies.ahead_continues) {
    replies.stream.reset();
  } else {
    replies.stream = interrogation_stream(counters, cause, test);
  }
  return true;
}

void Station::command(const Asdu& r, SessionId session, std::vector<Asdu>& out) {
  const InformationObject& o1 = r.objects.front();
  const auto now = clock_->now();
  const std::pair key{o1.ioa, session};
  // Deactivation breaks off a select: the selection goes, and an execute must select again.
  // Without a selection in force there is nothing to break off.
  if (r.cause == cot::kDeactivation) {
    bool broken_off = false;
    {
      std::lock_guard lk(selections_m_);
      if (auto it = selections_.find(key); it != selections_.end()) {
        broken_off = now < it->second.expires;
        selections_.erase(it);
      }
    }
    return broken_off ? positive(out, r, cot::kDeactivationCon) : negative(out, r, cot::kDeactivationCon);
  }
  // A bitstring command has no select bit, so it executes directly.
  const bool direct = r.type_id == C_BO_NA_1;
  if (select_bit(o1.element)) {
    if (!point(o1.ioa)) return negative(out, r, cot::kUnknownIoa);
    {
      std::lock_guard lk(selections_m_);
      selections_.insert_or_assign(key, Selection{without_select(o1.element), now + select_timeout_});
    }
    return positive(out, r, cot::kActivationCon);
  }
  bool selected = direct;
  if (!direct) {
    std::lock_guard lk(selections_m_);
    if (auto it = selections_.find(key); it != selections_.end()) {
      // Only the command that was selected may be executed, and only in time; a mismatching
      // execute leaves the selection for the right one.
      if (now >= it->second.expires) {
        selections_.erase(it);
      } else if (it->second.command == o1.element) {
        selections_.erase(it);
        selected = true;
      }
    }
  }
  if (!selected) return negative(out, r, cot::kActivationTerm);
  if (r.type_id == C_RC_NA_1) {
    const auto& rs = std::get<element::RegulatingStep>(o1.element);
    std::optional<element::Step> step;
    {
      std::lock_guard lk(points_m_);
      auto it = points_.find(o1.ioa);
      if (it != points_.end()) {
        if (auto* s = std::get_if<element::Step>(&it->second)) {
          const int delta = rs.rcs == 1 ? -1 : rs.rcs == 2 ? 1 : 0;
          s->value = static_cast<std::int8_t>(std::clamp(s->value + delta, -64, 63));
          s->transient = false;
          step = *s;
        }
      }
    }
    if (!step) return negative(out, r, cot::kUnknownIoa);
    publish(M_ST_NA_1, o1.ioa, *step);
  } else {
    if (!point(o1.ioa)) return negative(out, r, cot::kUnknownIoa);
    (void)set_point(o1.ioa, *monitor_of(o1.element));
  }
  positive(out, r, cot::kActivationCon);
  positive(out, r, cot::kActivationTerm);
}

std::unique_ptr<ReplyStream> Station::interrogation_stream(bool counters, std::uint8_t cause, bool test) const {
  DataCursor c;
  c.counters = counters;
  c.cot_octet = cot::octet(cause, false, test);
  c.walk.type = counters ? M_IT_NA_1 : M_SP_NA_1;
  return std::make_unique<DataStream>(shared_from_this(), c);
}

namespace {

// The monitor alternative of each type id a point can hold (monitor_type_id inverted); -1 for others.
constexpr std::array<std::int8_t, 256> kAlternativeOfType = [] {
  std::array<std::int8_t, 256> a{};
  a.fill(-1);
  const std::uint8_t ids[] = {M_SP_NA_1, M_DP_NA_1, M_ST_NA_1, M_BO_NA_1, M_ME_NA_1,
                              M_ME_NB_1, M_ME_NC_1, M_ME_ND_1, M_IT_NA_1};
  for (std::size_t i = 0; i < std::size(ids); ++i) a[ids[i]] = static_cast<std::int8_t>(i);
  return a;
}();

// The points of one group that one ASDU takes, and where the walk stopped.
struct GroupRun {
  std::size_t n = 0;
  std::uint32_t first_ioa = 0;
  std::uint32_t last_ioa = 0;
  PointTable::const_iterator stop;
};

// Walks from `it` taking up to `per` points of alternative I, their elements written back to back
// at `elements` (the layout of a sequence, which the run mostly is); the addresses go to `ioas`.
// Monitor points of the later type ids of the same interrogation are noted in `later`.
template <std::size_t I>
GroupRun take_run(PointTable::const_iterator it, PointTable::const_iterator stop, std::size_t per, std::uint8_t type,
                  bool counters, std::uint8_t* elements, std::uint32_t* ioas, std::bitset<256>& later) {
  GroupRun r;
  for (; it != stop && r.n < per; ++it) {
    const InformationElement& e = it->second;
    if (e.index() == I) {
      ioas[r.n++] = it->first;
      elements += write_monitor(*std::get_if<I>(&e), elements);
    } else if (const std::uint8_t tid = monitor_type_id(e); tid > type && (tid == M_IT_NA_1) == counters) {
      later.set(tid);
    }
  }
  r.stop = it;
  if (r.n > 0) {
    r.first_ioa = ioas[0];
    r.last_ioa = ioas[r.n - 1];
  }
  return r;
}

template <std::size_t... I>
GroupRun take_run_of(std::size_t index, PointTable::const_iterator it, PointTable::const_iterator stop,
                     std::size_t per, std::uint8_t type, bool counters, std::uint8_t* elements, std::uint32_t* ioas,
                     std::bitset<256>& later, std::index_sequence<I...>) {
  GroupRun r{.stop = stop};  // a type id no point can hold has no group
  (void)((index == I && (r = take_run<I>(it, stop, per, type, counters, elements, ioas, later), true)) || ...);
  return r;
}

void write_ioa(std::uint8_t* p, std::uint32_t a) {
  p[0] = static_cast<std::uint8_t>(a);
  p[1] = static_cast<std::uint8_t>(a >> 8);
  p[2] = static_cast<std::uint8_t>(a >> 16);
}

// The kept ASDUs lie each after room for a frame header, as the link takes them (see
// ReplyStream::next_some): a window's worth is then one copy.
constexpr std::size_t kKeptRoom = kApciSize;

}  // namespace

// One ASDU per call, under the point lock (the caller's). While the points are as they were when
// the data of an earlier interrogation were encoded, its ASDUs are copied (an interrogation asks
// for all of a station's points, thousands, and often again); otherwise they are encoded, and kept
// for the next.
bool Station::next_data(DataCursor& c, std::vector<std::uint8_t>& out, std::size_t gap) const {
  EncodedData& kept = encoded_[c.counters ? 1 : 0];
  if (kept.version != points_.version()) {
    kept.octets.clear();
    kept.asdus.clear();
    kept.version = points_.version();
  }
  // The kept ASDU that follows the cursor's last one, when the walk is where that one starts.
  const std::size_t i = c.taken;
  const bool in_step = c.following == kept.version ||
                       (i <= kept.asdus.size() && (i == 0 ? c.walk.same_place(DataWalk{.type = c.walk.type})
                                                          : c.walk.same_place(kept.asdus[i - 1].after)));
  if (in_step) {
    c.following = kept.version;
  } else {
    c.following.reset();
  }
  if (in_step && i < kept.asdus.size()) {
    const std::size_t from = (i == 0 ? 0 : kept.asdus[i - 1].end) + kKeptRoom;
    const std::size_t size = kept.asdus[i].end - from;
    const std::size_t at = out.size() + gap;
    out.resize(at + size);
    std::memcpy(out.data() + at, kept.octets.data() + from, size);
    out[at + 2] = c.cot_octet;
    c.walk = kept.asdus[i].after;
    ++c.taken;
    return true;
  }
  const std::size_t before = out.size();
  out.resize(before + gap);
  const std::size_t at = out.size();
  if (!encode_data(c.counters, c.cot_octet, c.walk, out)) {
    out.resize(before);
    return false;
  }
  ++c.taken;
  if (in_step) {
    kept.octets.resize(kept.octets.size() + kKeptRoom);
    kept.octets.insert(kept.octets.end(), out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
    kept.asdus.push_back({kept.octets.size(), c.walk});
  }
  return true;
}

// The kept data run to the walk's end (the last ASDU's walk is over) and the cursor is where they
// start or follows them.
bool Station::kept_to_end(const DataCursor& c) const {
  const EncodedData& kept = encoded_[c.counters ? 1 : 0];
  if (kept.version != points_.version() || kept.asdus.empty() || kept.asdus.back().after.type != 0) return false;
  return c.following == kept.version || (c.taken == 0 && c.walk.same_place(DataWalk{.type = c.walk.type}));
}

// What next_data does for each of the kept ASDUs that follow the cursor's, for as many at once.
std::size_t Station::next_kept(DataCursor& c, std::vector<std::uint8_t>& out, std::span<std::size_t> sizes,
                               std::size_t gap) const {
  const EncodedData& kept = encoded_[c.counters ? 1 : 0];
  if (kept.version != points_.version() || c.following != kept.version || c.taken >= kept.asdus.size()) return 0;
  const std::size_t first = c.taken;
  const std::size_t n = std::min(sizes.size(), kept.asdus.size() - first);
  const std::size_t from = first == 0 ? 0 : kept.asdus[first - 1].end;
  const std::size_t to = kept.asdus[first + n - 1].end;
  const std::size_t at = out.size();
  std::size_t end = from;
  if (gap == kKeptRoom) {
    // Laid out as the caller wants them: one copy, then each ASDU's cause.
    out.insert(out.end(), kept.octets.begin() + static_cast<std::ptrdiff_t>(from),
               kept.octets.begin() + static_cast<std::ptrdiff_t>(to));
    std::uint8_t* o = out.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t next_end = kept.asdus[first + i].end;
      o[kKeptRoom + 2] = c.cot_octet;
      o += next_end - end;
      sizes[i] = next_end - end - kKeptRoom;
      end = next_end;
    }
  } else {
    out.resize(at + to - from - n * kKeptRoom + n * gap);
    std::uint8_t* o = out.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t next_end = kept.asdus[first + i].end;
      const std::size_t size = next_end - end - kKeptRoom;
      std::memcpy(o + gap, kept.octets.data() + end + kKeptRoom, size);
      o[gap + 2] = c.cot_octet;
      o += gap + size;
      sizes[i] = size;
      end = next_end;
    }
  }
  c.walk = kept.asdus[first + n - 1].after;
  c.taken += n;
  return n;
}

void Station::rewrite_kept(std::uint32_t ioa, const InformationElement& e) {
  const std::uint8_t type = monitor_type_id(e);
  EncodedData& kept = encoded_[type == M_IT_NA_1 ? 1 : 0];
  if (kept.version != points_.version() || kept.asdus.empty()) return;
  const auto ioa_at = [](const std::uint8_t* p) { return std::uint32_t{p[0]} | p[1] << 8 | std::uint32_t{p[2]} << 16; };
  const auto start = [&](std::size_t i) {
    return kept.octets.data() + (i == 0 ? 0 : kept.asdus[i - 1].end) + kKeptRoom;
  };
  // The kept ASDUs run by type id, then by address: the last one that starts at or before the point.
  const auto key = [&](std::size_t i) { return std::pair{start(i)[0], ioa_at(start(i) + kAsduHeaderSize)}; };
  std::size_t lo = 0;
  std::size_t hi = kept.asdus.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (key(mid) <= std::pair{type, ioa})
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return;
  std::uint8_t* p = start(lo - 1);
  if (p[0] != type) return;
  const std::size_t n = p[1] & 0x7F;
  const bool sq = (p[1] & vsq::kSequence) != 0;
  const std::size_t len = type_info(type).element_len;
  std::uint8_t* objects = p + kAsduHeaderSize;
  if (sq) {
    const std::uint32_t first = ioa_at(objects);
    if (ioa - first < n) write_monitor_element(e, objects + kIoaSize + (ioa - first) * len);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* o = objects + i * (kIoaSize + len);
    if (ioa_at(o) == ioa) {
      write_monitor_element(e, o + kIoaSize);
      return;
    }
  }
}

// The group of a type id is walked from its first address to the last, so over a group every point
// is seen once: the type ids met on the way that come later are noted, and the next group is the
// lowest of them (no walk for type ids the station does not have).
bool Station::encode_data(bool counters, std::uint8_t cot_octet, DataWalk& c, std::vector<std::uint8_t>& out) const {
  constexpr std::size_t kMaxPerAsdu = 81;  // 243 / 3, the most objects of the smallest element
  // Written before they are read: left uninitialised, as they are filled once per ASDU.
  std::array<std::uint32_t, kMaxPerAsdu> ioas;
  const auto begin = points_.begin();
  const auto end = points_.end();
  // Addresses beyond 24 bits cannot be written: the walk ends before them.
  const auto stop = points_.size() == 0 || std::prev(end)->first <= kMaxIoa ? end : points_.upper_bound(kMaxIoa);
  while (c.type != 0) {
    const TypeInfo& ti = type_info(c.type);
    const std::size_t per = std::min<std::size_t>(kMaxPerAsdu, 243 / (ti.element_len + 3u));
    auto it = begin + static_cast<std::ptrdiff_t>(std::min(c.at, points_.size()));
    const bool resumes = it != end && it->first >= c.next_ioa && (it == begin || std::prev(it)->first < c.next_ioa);
    if (!resumes) it = points_.lower_bound(c.next_ioa);
    // Written in place: the header, then the objects as a sequence (one address, the elements);
    // spread out below to an address per object when the addresses have gaps.
    const std::size_t at = out.size();
    out.resize(at + kAsduHeaderSize + kIoaSize + per * ti.element_len);
    std::uint8_t* objects = out.data() + at + kAsduHeaderSize;
    const GroupRun run = take_run_of(static_cast<std::size_t>(kAlternativeOfType[c.type]), it, stop, per, c.type,
                                     counters, objects + kIoaSize, ioas.data(), c.later, std::make_index_sequence<9>{});
    c.at = static_cast<std::size_t>(run.stop - begin);
    const std::uint8_t type = c.type;
    const std::size_t n = run.n;
    if (run.stop == stop) {
      // The group is complete with this ASDU (or was already): on to the next type id.
      std::size_t next = 0;
      for (std::size_t t = type + 1u; t < c.later.size() && next == 0; ++t)
        if (c.later.test(t)) next = t;
      if (next != 0) c.later.reset(next);
      c.type = static_cast<std::uint8_t>(next);
      c.next_ioa = 0;
      c.at = 0;
    } else {
      c.next_ioa = run.last_ioa + 1;
    }
    if (n == 0) {
      out.resize(at);
      continue;
    }
    // The table holds each address once, ascending: the run is consecutive when it spans n addresses.
    const bool sq = n >= 2 && ti.known && ti.sq_allowed && run.last_ioa - run.first_ioa == n - 1;
    const std::size_t e = ti.element_len;
    std::size_t size = kIoaSize + n * e;
    if (!sq) {
      // From the last object down, each element moves no further than its own new place.
      out.resize(at + kAsduHeaderSize + n * (kIoaSize + e));
      objects = out.data() + at + kAsduHeaderSize;
      for (std::size_t i = n; i-- > 1;) {
        std::memmove(objects + i * (kIoaSize + e) + kIoaSize, objects + kIoaSize + i * e, e);
        write_ioa(objects + i * (kIoaSize + e), ioas[i]);
      }
      size = n * (kIoaSize + e);
    }
    write_ioa(objects, run.first_ioa);
    out.resize(at + kAsduHeaderSize + size);
    std::uint8_t* p = out.data() + at;
    p[0] = type;
    p[1] = static_cast<std::uint8_t>(n | (sq ? vsq::kSequence : 0));
    p[2] = cot_octet;
    p[3] = 0;  // originator
    p[4] = static_cast<std::uint8_t>(common_addr_);
    p[5] = static_cast<std::uint8_t>(common_addr_ >> 8);
    return true;
  }
  return false;
}

std::vector<Asdu> Station::interrogation_response(bool counters, std::uint8_t cause) const {
  std::vector<Asdu> out;
  auto stream = interrogation_stream(counters, cause, false);
  std::vector<std::uint8_t> wire;
  while (stream->next(wire)) {
    if (auto a = Asdu::decode(wire)) out.push_back(std::move(*a));
    wire.clear();
  }
  return out;
}

}  // namespace velk::iec104
