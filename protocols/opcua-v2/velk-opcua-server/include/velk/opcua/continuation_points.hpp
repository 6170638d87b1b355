// Continuation points of one kind (Browse, QueryFirst, HistoryRead), held per session. Clients read
// MaxBrowse/Query/HistoryContinuationPoints from the ServerCapabilities as a limit per session, so
// each session has its own and none can use up another's; a point is found only by the session that
// made it, and a session's points go when it ends. Every caller holds the server state's mutex.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::opcua {

using ContinuationBytes = std::array<std::uint8_t, 16>;

// 16 bytes from the operating system's generator; none when it fails.
std::optional<ContinuationBytes> random_continuation_bytes();

template <class Entry>
class ContinuationPoints {
 public:
  using SessionKey = std::array<std::uint8_t, 16>;

  explicit ContinuationPoints(std::size_t per_session) : per_session_(per_session) {}

  std::size_t per_session() const { return per_session_; }
  std::size_t held(const SessionKey& session) const {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? 0 : it->second.size();
  }
  std::size_t size() const { return size_; }
  // The session holds its limit: a new point is refused (BadNoContinuationPoints) until it uses up,
  // releases or loses one.
  bool full(const SessionKey& session) const { return held(session) >= per_session_; }

  // Points are numbered as they are made: a request takes the mark when it begins, and the points
  // below it are those of its session's earlier requests.
  std::uint64_t mark() const { return made_; }
  // The session's oldest point made before `mark`, the one to free when a new request needs a place
  // (clients abandon points they never read out nor release); none when all it holds came later.
  std::optional<std::pair<ContinuationBytes, const Entry*>> oldest_before(const SessionKey& session,
                                                                           std::uint64_t mark) const {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    // Points are kept in the order they were made.
    const auto& mine = it->second;
    if (mine.empty() || mine.front().made >= mark) return std::nullopt;
    return std::pair{mine.front().point, &mine.front().entry};
  }

  // Parks the entry under 16 fresh random bytes. None when the session is full (or no random bytes
  // could be drawn); the entry is dropped then.
  std::optional<ContinuationBytes> add(const SessionKey& session, Entry entry) {
    if (full(session)) return std::nullopt;
    auto& mine = sessions_[session];
    std::optional<ContinuationBytes> point;
    do {
      point = random_continuation_bytes();
    } while (point && find_in(mine, *point) != mine.end());
    if (!point) {
      if (mine.empty()) sessions_.erase(session);
      return std::nullopt;
    }
    mine.push_back(Held{*point, made_++, std::move(entry)});
    ++size_;
    return point;
  }

  // The session's own point of these bytes; another session's, a used up or a released one is none.
  Entry* find(const SessionKey& session, std::span<const std::uint8_t> point) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return nullptr;
    auto held = find_in(it->second, point);
    return held == it->second.end() ? nullptr : &held->entry;
  }

  bool erase(const SessionKey& session, std::span<const std::uint8_t> point) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return false;
    auto held = find_in(it->second, point);
    if (held == it->second.end()) return false;
    it->second.erase(held);
    --size_;
    if (it->second.empty()) sessions_.erase(it);
    return true;
  }

  // Removes the entries of every session the predicate holds for (the age limits of query and
  // history points).
  template <class Pred>
  void erase_if(Pred&& pred) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      size_ -= std::erase_if(it->second, [&](const Held& h) { return pred(h.entry); });
      it = it->second.empty() ? sessions_.erase(it) : std::next(it);
    }
  }

  void drop_session(const SessionKey& session) {
    if (auto it = sessions_.find(session); it != sessions_.end()) {
      size_ -= it->second.size();
      sessions_.erase(it);
    }
  }

  // Calls f(session, entry) for every point held.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [session, mine] : sessions_)
      for (const auto& h : mine) f(session, h.entry);
  }

 private:
  struct Held {
    ContinuationBytes point;
    std::uint64_t made;
    Entry entry;
  };
  struct KeyHash {
    std::size_t operator()(const SessionKey& k) const noexcept {
      std::uint64_t a = 0, b = 0;
      std::memcpy(&a, k.data(), 8);
      std::memcpy(&b, k.data() + 8, 8);
      return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
  };

  // A session holds a handful of points: a scan beats a second hash.
  static auto find_in(std::vector<Held>& mine, std::span<const std::uint8_t> point) {
    return std::ranges::find_if(mine, [&](const Held& h) { return std::ranges::equal(h.point, point); });
  }

  std::size_t per_session_;
  std::size_t size_ = 0;
  std::uint64_t made_ = 0;
  std::unordered_map<SessionKey, std::vector<Held>, KeyHash> sessions_;
};

}  // namespace velk::opcua
