// Mutation run over the APCI and ASDU decoders, the frame describer, the link's stream handling and
// the station, bounded in time. Each input must decode or fail cleanly; whatever decodes must encode
// again (possibly refused) and describe; a station's session must write the same octets whether it
// answers an interrogation from the request's octets or by decoding it.
// Seeds are valid frames of every kind; mutations flip, insert, delete and splice octets.
#include "velk/async/clock.hpp"
#include "velk/iec104/apci.hpp"
#include "velk/iec104/asdu.hpp"
#include "velk/iec104/describe.hpp"
#include "velk/iec104/link.hpp"
#include "velk/iec104/station.hpp"

#include "mutation.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace velk::iec104;

// Reports the input that broke a property, then stops the run.
[[noreturn]] void fail(const Bytes& in, const char* what) {
  std::fprintf(stderr, "property failed: %s\ninput: %s\n", what, velk::testing::hex(in).c_str());
  std::abort();
}

// Answers every request as a station would at most: a confirmation of what it got.
struct Mirror : LinkApplication {
  void handle_request(const Asdu& r, Replies& replies) override { replies.asdus.push_back(Asdu::confirm(r, 7)); }
};

// The link's stream handling sees the same inputs, split at an arbitrary point, after STARTDT.
void exercise_link(const Bytes& in, std::size_t split) {
  static const velk::async::ManualClock clock;
  static Mirror app;
  LinkSession link(LinkParams{.k = 4, .w = 2, .pending_limit = 8}, clock);
  const std::uint8_t start[] = {0x68, 4, 0x07, 0, 0, 0};
  if (!link.on_received(start, app)) std::abort();
  split = std::min(split, in.size());
  std::vector<std::uint8_t> out;
  if (link.on_received(std::span(in).first(split), app) && link.on_received(std::span(in).subspan(split), app)) {
    link.housekeeping();
    (void)link.on_deadline();
  }
  link.take_outgoing(out);
  // Whatever the link writes is whole APDUs the codec accepts.
  for (std::size_t at = 0; at < out.size();) {
    if (at + 2 > out.size()) fail(in, "the link wrote a partial APDU");
    const std::size_t len = out[at + 1] + 2u;
    if (at + len > out.size() || !Apci::decode(std::span(out).subspan(at, len)))
      fail(in, "the link wrote an APDU the codec refuses");
    at += len;
  }
}

// Two stations of the same points, fed the same inputs, so that their states (points written,
// selections) stay the same: the first answers interrogations from the request's octets where it
// can, the second always decodes.
struct Stations {
  static std::shared_ptr<Station> make(const velk::async::Clock& clock) {
    StationConfig c;
    c.common_addr = 1;
    const PointKind kinds[] = {PointKind::Single, PointKind::Double, PointKind::Step,      PointKind::Normalized,
                               PointKind::Scaled, PointKind::Float,  PointKind::Bitstring, PointKind::Counter};
    // Runs of each kind long enough to fill several ASDUs, and a few writable points for commands.
    std::uint32_t ioa = 1;
    for (const auto kind : kinds) {
      for (int i = 0; i < 40; ++i, ++ioa) c.points.push_back({ioa, kind, static_cast<double>(i % 3), i < 2});
    }
    auto s = Station::create(std::move(c), clock);
    if (!s) std::abort();
    return *s;
  }
  velk::async::ManualClock clock;
  std::shared_ptr<Station> echoing = make(clock);
  std::shared_ptr<Station> decoding = make(clock);
};

struct DecodeOnly : LinkApplication {
  StationApplication station;
  DecodeOnly(Station& s, SessionId id) : station(s, id) {}
  void handle_request(const Asdu& r, Replies& replies) override { station.handle_request(r, replies); }
};

std::vector<std::uint8_t> run_session(LinkApplication& app, const Bytes& in, std::size_t split) {
  static const velk::async::ManualClock clock;
  LinkSession link(LinkParams{.k = 12, .w = 8, .pending_limit = 8}, clock);
  const std::uint8_t start[] = {0x68, 4, 0x07, 0, 0, 0};
  std::vector<std::uint8_t> out;
  // As the server does while its STARTDT confirmation goes: the echoing station takes its first
  // window (and builds the first write of the common interrogation's answer) before the input.
  const bool started = link.on_received(start, app).has_value();
  if (started) link.take_ahead(app);
  if (started && link.on_received(std::span(in).first(split), app) &&
      link.on_received(std::span(in).subspan(split), app)) {
    link.housekeeping();
  }
  link.take_outgoing(out);
  return out;
}

void exercise_station(Stations& st, const Bytes& in, std::size_t split) {
  split = std::min(split, in.size());
  const SessionId a = st.echoing->begin_session();
  const SessionId b = st.decoding->begin_session();
  StationApplication echoing(*st.echoing, a);
  DecodeOnly decoding(*st.decoding, b);
  const auto echoed = run_session(echoing, in, split);
  const auto decoded = run_session(decoding, in, split);
  st.echoing->end_session(a);
  st.decoding->end_session(b);
  if (echoed != decoded) fail(in, "the station's two answers differ");
}

void exercise(const Bytes& in) {
  if (auto apci = Apci::decode(in)) {
    auto again = apci->encode();
    if (!again) fail(in, "a decoded APDU does not encode again");
  }
  // Written over the summary of the previous input (as a ring slot is), it is the fresh summary, and
  // it says BAD exactly when the codec refuses the octets.
  static FrameSummary reused;
  const auto fresh = describe_apdu(in);
  describe_apdu(in, reused);
  if (!(reused == fresh) || (fresh.format == "BAD") != !Apci::decode(in).has_value())
    fail(in, "the describer disagrees with the codec");
  if (in.size() > kApciSize) {
    const std::span<const std::uint8_t> asdu(in.data() + kApciSize, in.size() - kApciSize);
    // What the describer reads without decoding is what decoding gives.
    const auto shape = Asdu::shape(asdu);
    const auto decoded = Asdu::decode(asdu);
    if (shape.has_value() != decoded.has_value()) fail(in, "shape and decode disagree");
    if (shape && (shape->objects != decoded->objects.size() ||
                  (shape->first_ioa.has_value() && shape->first_ioa != decoded->objects.front().ioa)))
      fail(in, "shape and decode count or address differently");
    if (auto a = Asdu::decode(asdu)) {
      if (auto wire = a->encode()) {
        // What decoded and encodes must decode to the same ASDU.
        auto back = Asdu::decode(*wire);
        if (!back || !(*back == *a)) {
          // Floats may be NaN, which never compares equal; compare the octets instead.
          auto wire2 = back ? back->encode() : decltype(wire){};
          if (!back || !wire2 || *wire2 != *wire) fail(in, "an ASDU does not survive encode and decode");
        }
      }
      for (const auto& o : a->objects) {
        (void)read_point(o.element);
        (void)object_type_id(o);
      }
      (void)Asdu::confirm(*a, 7).encode();
    }
  }
}

Bytes seed(std::uint8_t type, std::size_t element_len, std::uint8_t vsq) {
  Bytes b{0x68, 0, 0, 0, 0, 0, type, vsq, 6, 0, 1, 0};
  const std::size_t n = vsq & 0x7F;
  for (std::size_t i = 0; i < (vsq & 0x80 ? 1 : n); ++i) b.insert(b.end(), {static_cast<std::uint8_t>(i), 0, 0});
  for (std::size_t i = 0; i < n * element_len; ++i) b.push_back(static_cast<std::uint8_t>(i * 37));
  b[1] = static_cast<std::uint8_t>(std::min<std::size_t>(b.size() - 2, 255));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const auto run = velk::testing::fuzz_run(argc, argv, 104);
  std::vector<Bytes> corpus{{0x68, 4, 0x07, 0, 0, 0}, {0x68, 4, 0x01, 0, 0x0A, 0}, {0x68, 4, 0x43, 0, 0, 0}};
  for (std::uint8_t t : known_type_ids()) {
    const auto len = type_info(t).element_len;
    corpus.push_back(seed(t, len, 1));
    corpus.push_back(seed(t, len, 3));
    if (type_info(t).sq_allowed) corpus.push_back(seed(t, len, 0x85));
  }
  corpus.push_back(seed(200, 4, 1));
  // Interrogations the station answers from their octets: of the station, of the global address,
  // of counters, in test mode; then two in one read.
  corpus.push_back({0x68, 0x0E, 0, 0, 0, 0, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20});
  corpus.push_back({0x68, 0x0E, 0, 0, 0, 0, 100, 1, 6, 0, 0xFF, 0xFF, 0, 0, 0, 21});
  corpus.push_back({0x68, 0x0E, 0, 0, 0, 0, 101, 1, 6, 0, 1, 0, 0, 0, 0, 5});
  corpus.push_back({0x68, 0x0E, 0, 0, 0, 0, 100, 1, 0x86, 0, 1, 0, 0, 0, 0, 20});
  corpus.push_back({0x68, 0x0E, 0, 0, 0, 0, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20,
                    0x68, 0x0E, 2, 0, 0, 0, 101, 1, 6, 0, 1, 0, 0, 0, 0, 0x45});
  velk::testing::OctetMutator mutator(run.seed);
  auto pick = [&](std::size_t n) { return mutator.pick(n); };
  Stations stations;
  for (const auto& c : corpus) exercise(c);
  const auto runs = velk::testing::for_seconds(run.seconds, [&](std::uint64_t) {
    Bytes b = corpus[pick(corpus.size())];
    mutator.mutate(b, corpus, {}, /*splice_at_end=*/true);
    // Keep the length octet consistent half of the time, so that deep paths are reached.
    if (b.size() >= 6 && b.size() <= 255 && pick(2) == 0) b[1] = static_cast<std::uint8_t>(b.size() - 2);
    if (b.size() > 300) b.resize(300);
    exercise(b);
    const std::size_t split = pick(b.size() + 1);
    exercise_link(b, split);
    exercise_station(stations, b, split);
    if (pick(64) == 0 && b.size() >= 6 && b.size() <= 255 && Apci::decode(b)) corpus.push_back(b);
  });
  std::printf("%llu inputs, corpus %zu\n", static_cast<unsigned long long>(runs), corpus.size());
  return 0;
}
