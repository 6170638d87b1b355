// A simulated meter towards its master: the server settings, the meter's data as the server sees it
// (MeterStore) and the handling of one request frame. Pure request logic: no sockets, no tasks.
#pragma once

#include <velk/core/error.hpp>
#include <velk/dlt645/frame.hpp>
#include <velk/dlt645/item.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace velk::dlt645 {

class Dlt645ServerError {
 public:
  enum class Kind : std::uint8_t { Core, Codec, Stalled, PeerClosed };

  static Dlt645ServerError core(core::CoreError e) { return Dlt645ServerError(Kind::Core, std::move(e)); }
  static Dlt645ServerError codec(Dlt645Error e) {
    Dlt645ServerError r(Kind::Codec);
    r.codec_ = e;
    return r;
  }
  static Dlt645ServerError stalled(std::chrono::nanoseconds d) {
    Dlt645ServerError r(Kind::Stalled);
    r.stall_ = d;
    return r;
  }
  static Dlt645ServerError peer_closed() { return Dlt645ServerError(Kind::PeerClosed); }

  Kind kind() const { return kind_; }
  const core::CoreError& core_error() const { return core_; }
  const Dlt645Error& codec_error() const { return codec_; }
  std::chrono::nanoseconds stall() const { return stall_; }
  std::string message() const;

 private:
  explicit Dlt645ServerError(Kind k, core::CoreError e = core::CoreError::other("")) : kind_(k), core_(std::move(e)) {}
  Kind kind_;
  core::CoreError core_;
  Dlt645Error codec_ = Dlt645Error::invalid_frame("");
  std::chrono::nanoseconds stall_{0};
};

// The settings of one meter server; each session holds a copy.
struct Dlt645ServerConfig {
  // Longest silence allowed inside a partly received frame.
  std::chrono::nanoseconds frame_timeout = std::chrono::milliseconds(500);
  // Where every frame seen or sent is published (empty: nothing is published).
  core::FrameSink<MeterFrameRecord> frame_sink;
  // The address the meter answers to; none: every address.
  std::optional<MeterAddress> address;
  // Address form of the link and width of its frame reader.
  AddressWidth version = AddressWidth::V2007;
  // Octets of the password and operator code fields of a 2007 write.
  std::uint8_t password_len = 4;
  std::uint8_t op_code_len = 4;
  // TCP only: the longest an answer may take to leave before the connection is closed. A
  // connection may wait for its next request as long as it likes (concentrators poll rarely on
  // one connection); the meter's places are kept free by giving a full meter's longest waiting
  // connection to a newcomer instead.
  std::chrono::nanoseconds write_limit = std::chrono::seconds(30);

  std::expected<void, Dlt645ServerError> validate() const;
};

// Error octets of the error reply.
inline constexpr std::uint8_t kErrUnsupported = 0x02;  // control code, or written length
inline constexpr std::uint8_t kErrPassword = 0x08;
inline constexpr std::uint8_t kErrWriteRefused = 0x20;  // unknown or read-only item
inline constexpr std::uint8_t kErrReadUnknown = 0x40;

// The authorisation fields of a write request.
struct WriteAuth {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> op_code;
  MeterAddress address;
  bool wide = true;
};

// One running meter's data, shared by all sessions of its server, its tick and its commands.
// The item table sits behind one reader-writer lock; no lock is ever held across an await, and the
// work under it is bounded (one lookup and a copy of at most 200 octets, or one listing).
class MeterStore {
 public:
  MeterStore(ItemTable items, MeterAddress address, std::optional<std::array<std::uint8_t, 4>> password,
             bool answer_any);

  std::expected<std::vector<std::uint8_t>, std::uint8_t> read_item(DataIdentifier di) const;
  std::expected<void, std::uint8_t> write_item(const WriteAuth& auth, DataIdentifier di,
                                               std::span<const std::uint8_t> value);
  void freeze(std::uint8_t tag);
  void set_time(std::span<const std::uint8_t> data);

  // The runtime's access to the table (tick, commands): f runs under the lock, taken shared or
  // exclusively. Keep f short; it must not wait.
  template <class F>
  decltype(auto) with_items(F&& f) const {
    std::shared_lock lk(items_lock_);
    return std::forward<F>(f)(static_cast<const ItemTable&>(items_));
  }
  template <class F>
  decltype(auto) with_items_mut(F&& f) {
    std::unique_lock lk(items_lock_);
    return std::forward<F>(f)(items_);
  }
  std::vector<ItemView> snapshot() const;
  std::uint64_t revision() const;

  // The listing and tag of the last freeze, and the DATA of the last time setting.
  std::pair<std::vector<ItemView>, std::uint8_t> frozen() const;
  std::optional<std::vector<std::uint8_t>> last_time() const;

  const MeterAddress& address() const { return address_; }
  const std::optional<std::array<std::uint8_t, 4>>& password() const { return password_; }
  bool answer_any() const { return answer_any_; }

 private:
  mutable std::shared_mutex items_lock_;
  ItemTable items_;
  mutable std::mutex frozen_lock_;
  std::vector<ItemView> frozen_;
  std::uint8_t frozen_tag_ = 0;
  mutable std::mutex time_lock_;
  std::optional<std::vector<std::uint8_t>> last_time_;
  const MeterAddress address_;
  const std::optional<std::array<std::uint8_t, 4>> password_;
  const bool answer_any_;
};

// Decides on one decoded request: publishes it, then answers with at most one reply frame. An error
// means the request got no reply (its DATA does not have the shape its control code needs).
std::expected<std::optional<Dlt645Frame>, Dlt645Error> handle_request(const Dlt645Frame& request,
                                                                      std::span<const std::uint8_t> raw,
                                                                      MeterStore& store,
                                                                      const Dlt645ServerConfig& config);

}  // namespace velk::dlt645
