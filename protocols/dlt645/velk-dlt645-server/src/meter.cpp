/*
 * Holds one meter's state and decides how it answers a single request. A session passes each whole
 * frame to handle_request(), which filters by address, branches on the control code and calls into
 * a MeterStore shared by the sessions. An empty result means silence, a frame is the answer to
 * send, and an error marks a request too malformed to answer or a reply that could not be encoded.
 * Refusals by the store come back as one-octet codes and turn into error replies. Items, the
 * frozen listing and the last time setting each have their own lock.
 */
#include "velk/dlt645/meter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::dlt645 {

std::string Dlt645ServerError::message() const {
  switch (kind_) {
    case Kind::Core:
      return core_.message();
    case Kind::Codec:
      return codec_.message();
    case Kind::Stalled:
      return fmt::format("DLT645 frame stalled after {}", core::format_duration(stall_));
    case Kind::PeerClosed:
      return "peer closed the DLT645 stream";
  }
  return {};
}

// Checks run in order and the first failure is the one reported. Operator and password lengths
// only make sense once the version is pinned to the wide form, because handle_request() strips
// those fields from wide writes alone.
std::expected<void, Dlt645ServerError> Dlt645ServerConfig::validate() const {
  auto fail = [](const char* text) {
    return std::unexpected(Dlt645ServerError::core(core::CoreError::invalid_config(text)));
  };
  if (frame_timeout <= std::chrono::nanoseconds::zero()) return fail("DLT645 frame timeout must be non-zero");
  if (password_len > 4 || op_code_len > 4) return fail("DLT645 password/operator code length must be <= 4");
  const bool auth = password_len != 0 || op_code_len != 0;
  if (version == AddressWidth::V1997 && auth) return fail("1997 has no password or operator code field");
  if (version == AddressWidth::Unpinned && auth)
    return fail("unpinned version requires password_len and op_code_len to be 0");
  return {};
}

MeterStore::MeterStore(ItemTable items, MeterAddress address, std::optional<std::array<std::uint8_t, 4>> password,
                       bool answer_any)
    : items_(std::move(items)), address_(address), password_(password), answer_any_(answer_any) {}

std::expected<std::vector<std::uint8_t>, std::uint8_t> MeterStore::read_item(DataIdentifier di) const {
  std::shared_lock lk(items_lock_);
  const auto* e = items_.find(di);
  if (!e) return std::unexpected(kErrReadUnknown);
  return e->bytes;
}

// The password is checked before the item is looked up, and only for wide frames. A store with a
// password needs password_len to be 4 in the config: with 0 the slice is empty, never matches, and
// every wide write is refused.
std::expected<void, std::uint8_t> MeterStore::write_item(const WriteAuth& auth, DataIdentifier di,
                                                         std::span<const std::uint8_t> value) {
  if (password_ && auth.wide &&
      (auth.password.size() != password_->size() || !std::ranges::equal(auth.password, *password_)))
    return std::unexpected(kErrPassword);
  {
    std::shared_lock lk(items_lock_);
    const auto* e = items_.find(di);
    // An unknown item and a read-only one give the same code, so the master cannot tell them
    // apart.
    if (!e || !e->writable) return std::unexpected(kErrWriteRefused);
  }
  std::unique_lock lk(items_lock_);
  auto written = items_.write_bytes(di, value);
  if (!written) return std::unexpected(kErrUnsupported);
  // Identifiers never change while a meter runs, so the item found above is still there.
  return {};
}

// The snapshot is complete before frozen_lock_ is taken, so this path never holds both locks.
// Listing and tag change under one lock, which lets frozen() return a matching pair.
void MeterStore::freeze(std::uint8_t tag) {
  auto listing = snapshot();
  std::lock_guard lk(frozen_lock_);
  frozen_ = std::move(listing);
  frozen_tag_ = tag;
}

void MeterStore::set_time(std::span<const std::uint8_t> data) {
  // Copied outside the lock, so readers wait for a move and not for the copying.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  std::lock_guard lk(time_lock_);
  last_time_ = std::move(copy);
}

std::vector<ItemView> MeterStore::snapshot() const {
  std::shared_lock lk(items_lock_);
  return items_.snapshot();
}

std::uint64_t MeterStore::revision() const {
  std::shared_lock lk(items_lock_);
  return items_.revision();
}

std::pair<std::vector<ItemView>, std::uint8_t> MeterStore::frozen() const {
  std::lock_guard lk(frozen_lock_);
  return {frozen_, frozen_tag_};
}

std::optional<std::vector<std::uint8_t>> MeterStore::last_time() const {
  std::lock_guard lk(time_lock_);
  return last_time_;
}

namespace {

constexpr std::uint8_t kBroadcast = 0x99;
constexpr std::uint8_t kWildcard = 0xAA;

bool addressed_to(const Dlt645Frame& f, const MeterAddress& own) {
  return f.address == own || f.address.is_all(kBroadcast, f.wide) || f.address.is_all(kWildcard, f.wide);
}

}  // namespace

std::expected<std::optional<Dlt645Frame>, Dlt645Error> handle_request(const Dlt645Frame& req,
                                                                      std::span<const std::uint8_t> raw,
                                                                      MeterStore& store,
                                                                      const Dlt645ServerConfig& config) {
  using Reply = std::optional<Dlt645Frame>;
  // Published ahead of the filters, so the sink also shows frames this meter then ignores.
  publish_frame(config.frame_sink, FrameDirection::Received, raw);
  if (req.control & 0x80) return Reply{};  // a reply of another meter
  // Without a configured address the meter takes requests for any address.
  if (config.address && !addressed_to(req, *config.address)) return Reply{};
  const bool broadcast = req.address.is_all(kBroadcast, req.wide);
  const std::uint8_t f = req.control & 0x3F;
  const bool wide = req.wide;
  const auto data = req.data();

  if (f == 0x08) {  // time setting, never answered
    store.set_time(data);
    return Reply{};
  }
  if (f == (wide ? 0x01 : 0x05)) {  // read address, answered also to broadcast and wildcard
    const MeterAddress addr = store.answer_any() ? req.address : store.address();
    Dlt645Frame reply;
    reply.wide = wide;
    reply.address = addr;
    reply.control = static_cast<std::uint8_t>(f | 0x80);
    reply.set_data(std::span(addr.octets).first(wide ? 6 : 4));
    return reply;
  }
  if (f == 0x18) {  // freeze
    // A freeze with empty DATA is stored under tag 0. The freeze happens for a broadcast too; only
    // the reply is left out.
    store.freeze(data.empty() ? 0 : data[0]);
    if (broadcast) return Reply{};
    Dlt645Frame reply;
    reply.wide = wide;
    reply.address = req.address;
    reply.control = 0x98;
    return reply;
  }
  const bool read = f == (wide ? 0x11 : 0x01);
  const bool write = f == (wide ? 0x14 : 0x04);
  if (!read && !write) {
    if (broadcast) return Reply{};
    auto reply = encode_error_reply(wide, req.address, req.control, kErrUnsupported, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    return Reply(*reply);
  }

  const std::size_t di_len = wide ? 4 : 3;
  if (data.size() < di_len) return std::unexpected(Dlt645Error::invalid_frame("DATA shorter than DI"));
  const auto di = DataIdentifier::from_wire(wide, data);
  const auto rest = data.subspan(di_len);

  if (write) {
    const std::size_t pw = wide ? config.password_len : 0;
    const std::size_t op = wide ? config.op_code_len : 0;
    // With both lengths at 4, a wide write needs at least 8 octets after the identifier: 0 to 3
    // are the password, 4 to 7 the operator code, and the value starts at 8.
    if (rest.size() < pw + op)
      return std::unexpected(Dlt645Error::invalid_frame("write DATA shorter than declared auth fields"));
    const WriteAuth auth{rest.first(pw), rest.subspan(pw, op), req.address, wide};
    // Runs before the broadcast test, so a broadcast write takes effect although neither success
    // nor refusal is reported.
    const auto written = store.write_item(auth, di, rest.subspan(pw + op));
    if (broadcast) return Reply{};
    if (written) return Reply(encode_write_ack(wide, req.address, di));
    auto reply = encode_error_reply(wide, req.address, req.control, written.error(), di);
    if (!reply) return std::unexpected(reply.error());
    return Reply(*reply);
  }

  if (!wide && !rest.empty()) return std::unexpected(Dlt645Error::invalid_frame("1997 read DATA has trailing bytes"));
  // The reply is built under the shared lock straight from the item's octets: no copy in between.
  auto reply = store.with_items([&](const ItemTable& t) -> std::expected<Reply, Dlt645Error> {
    // An unknown item yields an empty Reply rather than an error, which keeps it apart from an
    // encoding failure: the first becomes an error reply below, the second goes to the caller.
    const auto* e = t.find(di);
    if (!e) return Reply{};
    auto r = encode_read_reply(wide, req.address, di, e->bytes);
    if (!r) return std::unexpected(r.error());
    return Reply(*r);
  });
  if (!reply) return std::unexpected(reply.error());
  if (broadcast) return Reply{};
  if (*reply) return std::move(*reply);
  auto err = encode_error_reply(wide, req.address, req.control, kErrReadUnknown, di);
  if (!err) return std::unexpected(err.error());
  return Reply(*err);
}

}  // namespace velk::dlt645
