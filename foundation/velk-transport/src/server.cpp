// The accept loop, the session watch, the stop grace and the process's connection budget.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/transport/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/log/log.hpp>
#include <velk/transport/abortable.hpp>
#include <velk/transport/stream.hpp>

namespace velk::transport {

using async::CancellationToken;
using async::Task;
using core::CoreError;

namespace detail {

// One live session as the loop holds it.
struct WatchedSession : SessionActivity {
  async::JoinHandle handle;
  bool attached = false;   // under the table's lock
  bool evicted = false;    // under the table's lock: gave way to the process's budget
  bool displaced = false;  // under the table's lock: gave way on its own server
  bool aborted = false;    // under the table's lock: found overdue, ending
};

// A newcomer waiting for a place on a full server looks again this often: a session that finishes
// serving becomes able to give way without telling anyone.
constexpr std::chrono::milliseconds kRoomPoll{10};
// Sweeps for overdue sessions come at least this far apart.
constexpr std::chrono::milliseconds kSweepGap{10};

// The loop's live sessions, so that it can end idle ones, make room for a newcomer, wait for the
// others when the server stops, or abort them all when it ends on an accept error. A session
// removes itself when it ends.
struct SessionTable {
  std::mutex m;
  std::unordered_map<std::uint64_t, std::shared_ptr<WatchedSession>> live;
  std::uint64_t next = 1;
  std::atomic<std::size_t> size{0};
  std::size_t displaced = 0;  // under the lock: sessions that gave way here and have not ended yet
  // The accept loop waiting for a place on this server, and the channel that wakes it: a session
  // that ends sends on it only while the loop waits.
  std::atomic<std::size_t> room_waiters{0};
  async::WatchSender<std::size_t> ended = async::watch<std::size_t>(0).first;

  std::pair<std::uint64_t, std::shared_ptr<WatchedSession>> reserve() {
    std::lock_guard lk(m);
    const auto id = next++;
    auto w = std::make_shared<WatchedSession>();
    w->since = SessionActivity::now();
    w->request_at = w->since.load();
    live.emplace(id, w);
    size.store(live.size());
    return {id, std::move(w)};
  }
  void attach(std::uint64_t id, async::JoinHandle h) {
    std::lock_guard lk(m);
    if (auto it = live.find(id); it != live.end()) {
      it->second->handle = std::move(h);
      it->second->attached = true;
    }
  }
  // True when the session had been evicted by the budget.
  bool remove(std::uint64_t id, const WatchedSession& w) {
    bool evicted = false;
    std::size_t left = 0;
    {
      std::lock_guard lk(m);
      if (live.erase(id) != 0) size.store(live.size());
      if (w.displaced) --displaced;
      evicted = w.evicted;
      left = live.size();
    }
    // After the place is freed (both sequentially consistent): see room_on_server().
    if (room_waiters.load() != 0) ended.send(left);
    return evicted;
  }
  // Aborts the sessions waiting for a request, since before `cutoff` when given (unless waits
  // are unlimited); with a cutoff also the sessions whose write has been stuck since before it.
  void abort_waiting(std::optional<std::int64_t> cutoff, bool unlimited_waits = false) {
    std::lock_guard lk(m);
    for (auto& [id, w] : live) {
      if (!w->attached) continue;
      const int phase = w->phase.load();
      if (phase == SessionWatch::Serving || (!cutoff && phase == SessionWatch::Writing)) continue;
      if (cutoff && phase == SessionWatch::Waiting && unlimited_waits) continue;
      if (cutoff && w->since.load() > *cutoff) continue;
      w->aborted = true;
      w->handle.abort();
    }
  }
  // The first instant at which abort_waiting with a cutoff `limit` before it could find a session
  // overdue: a wait or write begun later ends later, so it is `limit` from `now` at most. Sessions
  // already aborted are left out: they are ending.
  std::int64_t next_overdue(std::int64_t now, std::int64_t limit, bool unlimited_waits) {
    std::lock_guard lk(m);
    std::int64_t first = now + limit;
    for (auto& [id, w] : live) {
      if (!w->attached || w->aborted) continue;
      const int phase = w->phase.load();
      if (phase == SessionWatch::Serving || (phase == SessionWatch::Waiting && unlimited_waits)) continue;
      first = std::min(first, w->since.load() + limit);
    }
    return first;
  }
  // Under the lock: the waiting session that has gone longest without a whole request, has not
  // worked and has not been told to give way yet; none when every such session serves or writes.
  WatchedSession* longest_waiting() {
    WatchedSession* oldest = nullptr;
    for (auto& [id, w] : live) {
      // The phase first: a session says it has worked before it waits again, so one seen waiting
      // after that is seen to have worked.
      if (!w->attached || w->evicted || w->displaced || w->phase.load() != SessionWatch::Waiting ||
          w->worked.load(std::memory_order_relaxed))
        continue;
      if (!oldest || w->request_at.load() < oldest->request_at.load()) oldest = w.get();
    }
    return oldest;
  }
  // Under the lock: every place is held for good, by sessions that have worked (none is ending).
  bool held_for_good() const {
    if (displaced != 0) return false;
    for (const auto& [id, w] : live)
      if (!w->worked.load(std::memory_order_relaxed)) return false;
    return true;
  }
  // Aborts that session for the process's budget; false when none waits.
  bool evict_longest_waiting() {
    std::lock_guard lk(m);
    WatchedSession* oldest = longest_waiting();
    if (!oldest) return false;
    oldest->evicted = true;
    oldest->handle.abort();
    return true;
  }
  // Room for one more session under this server's own limit: a free place, or the place of the
  // session waiting longest. Sessions that gave way no longer count while they end, up to the
  // slack. Later: no place now, but one may come (a session ending, or one that has not worked
  // going back to waiting); Never: sessions that have worked hold every place.
  enum class Room { Now, Later, Never };
  Room make_room(std::size_t places) {
    std::lock_guard lk(m);
    if (live.size() - displaced < places) return Room::Now;
    if (displaced >= kEvictionSlack) return Room::Later;
    WatchedSession* oldest = longest_waiting();
    if (!oldest) return held_for_good() ? Room::Never : Room::Later;
    oldest->displaced = true;
    ++displaced;
    oldest->handle.abort();
    return Room::Now;
  }
  std::vector<std::shared_ptr<WatchedSession>> take_all() {
    std::lock_guard lk(m);
    std::vector<std::shared_ptr<WatchedSession>> out;
    out.reserve(live.size());
    for (auto& [id, w] : live)
      if (w->attached) out.push_back(w);
    live.clear();
    size.store(0);
    return out;
  }
};

enum class Admission { Admitted, Pending, Refused };

struct BudgetState {
  explicit BudgetState(std::size_t c) : capacity(c) {}
  std::mutex m;  // admissions and the server list; never held while a table's lock is wanted by it
  std::size_t capacity;
  std::atomic<std::size_t> in_use{0};
  std::atomic<std::uint64_t> evictions{0};
  std::atomic<std::uint64_t> refusals{0};
  std::atomic<std::size_t> ending{0};  // evicted sessions that have not ended yet
  std::vector<SessionTable*> servers;
  // Accept loops waiting for a place (admission Pending), and the channel that wakes them: a
  // release sends the places in use on it only while one waits, so an ordinary session end takes
  // no lock for it.
  std::atomic<std::size_t> waiting{0};
  async::WatchSender<std::size_t> freed = async::watch<std::size_t>(0).first;

  // Room for one more connection: a free place, or one made by evicting a waiting session of the
  // server that holds the most. Pending: no place now, but evicted sessions are ending and free
  // theirs soon (under load their ending may lag behind the accepts).
  Admission admit() {
    std::lock_guard lk(m);
    if (in_use.load() < capacity) {
      in_use.fetch_add(1);
      return Admission::Admitted;
    }
    if (ending.load() < kEvictionSlack) {
      std::vector<SessionTable*> order = servers;
      std::stable_sort(order.begin(), order.end(),
                       [](SessionTable* a, SessionTable* b) { return a->size.load() > b->size.load(); });
      for (SessionTable* t : order) {
        if (t->evict_longest_waiting()) {
          in_use.fetch_add(1);
          ending.fetch_add(1);
          evictions.fetch_add(1);
          return Admission::Admitted;
        }
      }
    }
    if (ending.load() > 0) return Admission::Pending;
    refusals.fetch_add(1);
    return Admission::Refused;
  }
  void release(bool evicted) {
    if (evicted) ending.fetch_sub(1);
    const auto now_in_use = in_use.fetch_sub(1) - 1;
    // After the place is freed (both sequentially consistent): a loop that counted itself
    // waiting before its last admit() either saw this place or is woken here.
    if (waiting.load() != 0) freed.send(now_in_use);
  }
};

struct BudgetAccess {
  static BudgetState& of(ConnectionBudget& b) { return *b.state_; }
};

}  // namespace detail

using detail::BudgetState;
using detail::SessionTable;
using detail::WatchedSession;

// ---- budget ----

ConnectionBudget::ConnectionBudget(std::size_t capacity) : state_(std::make_shared<BudgetState>(capacity)) {}
ConnectionBudget::~ConnectionBudget() = default;

std::shared_ptr<ConnectionBudget> ConnectionBudget::process() {
  static const auto budget = std::make_shared<ConnectionBudget>(descriptor_shares(descriptor_limit()).served);
  return budget;
}

std::size_t ConnectionBudget::capacity() const {
  std::lock_guard lk(state_->m);
  return state_->capacity;
}
void ConnectionBudget::set_capacity(std::size_t capacity) {
  {
    std::lock_guard lk(state_->m);
    state_->capacity = capacity;
  }
  // A larger budget has room for the loops waiting.
  if (state_->waiting.load() != 0) state_->freed.send(state_->in_use.load());
}
std::size_t ConnectionBudget::in_use() const { return state_->in_use.load(); }
std::uint64_t ConnectionBudget::evictions() const { return state_->evictions.load(); }
std::uint64_t ConnectionBudget::refusals() const { return state_->refusals.load(); }

// ---- descriptors ----

DescriptorShares descriptor_shares(std::uint64_t limit) {
  // Files, serial ports, outgoing links, the runtime's pollers and pipes: an eighth, at least 64.
  const std::uint64_t rest = std::max<std::uint64_t>(64, limit / 8);
  const std::uint64_t browser = std::clamp<std::uint64_t>(limit / 32, 8, 64);
  const std::uint64_t served = limit > rest + browser + 16 ? limit - rest - browser : 16;
  return DescriptorShares{static_cast<std::size_t>(served), static_cast<std::size_t>(browser)};
}

std::uint64_t descriptor_limit() {
  // Unlimited is taken as the kernel's usual ceiling of descriptors per process.
  constexpr std::uint64_t kUnlimited = 1u << 20;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return rl.rlim_cur;
}

// ---- accept errors ----

bool is_transient_accept_error(const CoreError& e) {
  if (e.kind() != CoreError::Kind::Io) return false;
  switch (e.io_error().os_code()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool is_connection_accept_error(const CoreError& e) {
  // The options of one accepted socket could not be set (TCP_NODELAY, non-blocking mode).
  if (e.kind() == CoreError::Kind::InvalidConfig) return true;
  if (e.kind() != CoreError::Kind::Io) return false;
  // Linux hands the network errors already pending on a new socket to accept() itself.
  switch (e.io_error().os_code()) {
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// ---- the loop ----

namespace {

constexpr std::string_view kTarget = "velk_transport::server";

// Sessions end on several threads at once: the count is read and sent under one lock, so the
// last value sent is the count as it stands, never an older one overtaking a newer.
void publish_count(const std::shared_ptr<async::WatchSender<std::uint32_t>>& tx,
                   const std::atomic<std::uint32_t>& clients) {
  if (!tx) return;
  static std::mutex m;
  std::lock_guard lk(m);
  tx->send(clients.load());
}

// Keeps the server's table on the budget's list while the loop runs, so that other servers can
// make room here.
struct BudgetListing {
  BudgetState& budget;
  SessionTable* table;
  BudgetListing(BudgetState& b, SessionTable* t) : budget(b), table(t) {
    std::lock_guard lk(budget.m);
    budget.servers.push_back(table);
  }
  ~BudgetListing() {
    std::lock_guard lk(budget.m);
    std::erase(budget.servers, table);
  }
  BudgetListing(const BudgetListing&) = delete;
  BudgetListing& operator=(const BudgetListing&) = delete;
};

// Admission of a newcomer while evicted sessions still end: waits until a session ends and frees
// its place (its release wakes the loop), for at most `limit`, after which the newcomer is refused
// like one for which nothing can give way. Pending only when the token was cancelled first.
Task<detail::Admission> wait_for_room(BudgetState& room, const CancellationToken& token,
                                      std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto freed = room.freed.subscribe();
  room.waiting.fetch_add(1);
  struct Leave {
    BudgetState& room;
    ~Leave() { room.waiting.fetch_sub(1); }
  } leave{room};
  for (;;) {
    const auto admission = room.admit();
    if (admission != detail::Admission::Pending) co_return admission;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      room.refusals.fetch_add(1);
      co_return detail::Admission::Refused;
    }
    auto woken = co_await async::race(freed.changed(), &token, left);
    if (woken.cancelled()) co_return detail::Admission::Pending;
  }
}

// Room for a newcomer on a server with a limit of its own (see make_room). While a session that
// has not worked is serving, or those that gave way are still ending, the newcomer waits for a
// place (the accept loop pauses, so later peers keep their order in the listen queue), woken by a
// session that ends and looking again every kRoomPoll, for at most `limit`. False: no place, the
// newcomer is closed; at once when sessions that have worked hold every place, as a station with a
// full connection table turns a caller away.
Task<bool> room_on_server(SessionTable& table, std::size_t places, const CancellationToken& token,
                          std::chrono::nanoseconds limit) {
  using Room = SessionTable::Room;
  if (const auto room = table.make_room(places); room != Room::Later) co_return room == Room::Now;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ended = table.ended.subscribe();
  table.room_waiters.fetch_add(1);
  struct Leave {
    SessionTable& table;
    ~Leave() { table.room_waiters.fetch_sub(1); }
  } leave{table};
  for (;;) {
    // Counted as waiting before this look: a session that ends after it wakes the loop.
    if (const auto room = table.make_room(places); room != Room::Later) co_return room == Room::Now;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    const auto nap = std::min<std::chrono::nanoseconds>(left, detail::kRoomPoll);
    auto woken = co_await async::race(ended.changed(), &token, nap);
    if (woken.cancelled()) co_return false;
  }
}

// When a stopping server stops waiting for a session: the common grace, or the grace after the
// answer the session holds back is due, but no later than kHeldAnswerLimit after the stop.
std::chrono::steady_clock::time_point stop_deadline(const WatchedSession& w,
                                                    std::chrono::steady_clock::time_point grace_end) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t due = w.answer_due.load();
  if (due == 0) return grace_end;
  const auto at = Clock::time_point(Clock::duration(due));
  const auto limit = grace_end - kStopGrace + kHeldAnswerLimit;
  const auto end = at > limit - kStopGrace ? limit : at + kStopGrace;
  return std::max(grace_end, end);
}

// A served connection's hold on the client count, the server's table and the budget, given back
// when the session task's frame goes. It lives in the frame as a parameter, not in the body: an
// eviction can abort a task still queued to start on a busy context, and such a task is destroyed
// without its body ever running.
class SessionPlace {
 public:
  SessionPlace(std::shared_ptr<std::atomic<std::uint32_t>> clients,
               std::shared_ptr<async::WatchSender<std::uint32_t>> clients_tx, std::shared_ptr<SessionTable> table,
               std::uint64_t id, std::shared_ptr<WatchedSession> watched, std::shared_ptr<ConnectionBudget> budget)
      : clients_(std::move(clients)),
        tx_(std::move(clients_tx)),
        table_(std::move(table)),
        id_(id),
        watched_(std::move(watched)),
        budget_(std::move(budget)) {}
  SessionPlace(SessionPlace&& o) noexcept = default;  // the moved-from place has no table: gives back nothing
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;
  SessionPlace& operator=(SessionPlace&&) = delete;
  ~SessionPlace() {
    if (!table_) return;
    clients_->fetch_sub(1);
    publish_count(tx_, *clients_);
    detail::BudgetAccess::of(*budget_).release(table_->remove(id_, *watched_));
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> clients_;
  std::shared_ptr<async::WatchSender<std::uint32_t>> tx_;
  std::shared_ptr<SessionTable> table_;
  std::uint64_t id_;
  std::shared_ptr<WatchedSession> watched_;
  std::shared_ptr<ConnectionBudget> budget_;
};

// Every way out, an abort included, gives the place back, so neither the count nor the budget
// stays too high. The socket joins the reactor here, on the session's own thread, before the
// session (made on the accept loop's) first runs (see AcceptedConnection).
Task<void> session_task(Task<void> session, AcceptedConnection accepted, [[maybe_unused]] SessionPlace place) {
  // Only this peer is lost: its descriptor is closed, its place given back.
  if (auto joined = accepted.join(); !joined) {
    log::warn_fields(kTarget, "accepted connection could not be served", {{"error", joined.error().message()}});
    co_return;
  }
  co_await std::move(session);
}

}  // namespace

Task<std::expected<void, CoreError>> serve(ServerConfig config, CancellationToken token, SessionFactory make_session) {
  auto table = std::make_shared<SessionTable>();
  auto budget = config.budget ? config.budget : ConnectionBudget::process();
  BudgetState& room = detail::BudgetAccess::of(*budget);
  const BudgetListing listing(room, table.get());
  const auto limit = config.request_limit;
  // The listener's readiness wakes this loop's context directly (see StreamListener::wait_on).
  const auto here = co_await boost::asio::this_coro::executor;
  config.listener->wait_on(here);
  // The sweep that ends overdue sessions looks when the first of them can be overdue (the wait or
  // write under way longest reaches the limit), not on a timer: connected peers that are quiet
  // cost no wake-up until then. Sessions announce their phases without telling the loop, but a
  // phase begun after a sweep ends no sooner than a limit after it, which bounds the sleep. The
  // sweep keeps its own schedule: peers that connect more often than it runs, or accept errors
  // that repeat, must not keep it from ending the idle sessions.
  using SteadyClock = std::chrono::steady_clock;
  auto next_sweep = SteadyClock::now() + limit;
  for (;;) {
    if (token.is_cancelled()) break;
    const auto now = SteadyClock::now();
    if (now >= next_sweep) {
      const std::int64_t at = detail::SessionActivity::now();
      table->abort_waiting(at - limit.count(), config.unlimited_waits);
      const auto first = table->next_overdue(at, limit.count(), config.unlimited_waits);
      next_sweep = std::max(now + detail::kSweepGap, now + SteadyClock::duration(first - at));
    }
    // A server without connections has nothing to sweep: its accept waits without a timer.
    const auto wait =
        table->size.load() == 0 ? std::nullopt : std::optional<std::chrono::nanoseconds>(next_sweep - now);
    auto accepted = co_await async::race(abortable(config.listener->take()), &token, wait);
    if (accepted.cancelled()) break;
    if (accepted.timed_out()) continue;
    if (!accepted.value()) {
      CoreError e = std::move(accepted.value().error());
      if (is_transient_accept_error(e)) {
        // Out of descriptors the listener stays readable: without the pause the loop spins.
        if (config.on_transient_accept_error) config.on_transient_accept_error(e);
        auto paused = co_await async::race(async::sleep(kAcceptRetryPause), &token, std::nullopt);
        if (paused.cancelled()) break;
        continue;
      }
      if (is_connection_accept_error(e)) {
        // Only that peer is lost; no pause, or one peer that resets could slow every accept.
        if (config.on_transient_accept_error) config.on_transient_accept_error(e);
        continue;
      }
      for (auto& w : table->take_all()) w->handle.abort();
      co_return std::unexpected(std::move(e));
    }
    // The device's own places first: a full device makes room on itself, whatever the process
    // has left.
    if (config.max_sessions) {
      const bool placed = co_await room_on_server(*table, *config.max_sessions, token, limit);
      if (!placed) continue;  // closed as it goes out of scope
    }
    // Evicted sessions still ending: the newcomer waits for a place they free (the accept loop
    // pauses, so later peers wait in the listen queue and keep their order).
    auto admission = room.admit();
    if (admission == detail::Admission::Pending) admission = co_await wait_for_room(room, token, limit);
    // No room in the process: the connection closes as it goes out of scope.
    if (admission != detail::Admission::Admitted) continue;
    config.clients->fetch_add(1);
    publish_count(config.clients_tx, *config.clients);
    // The session and its socket's completions share one context.
    const auto session_executor = config.placement ? config.placement(table->size.load()) : async::executor();
    auto [id, watched] = table->reserve();
    AcceptedConnection accepted_connection = std::move(*accepted.value());
    auto session = make_session(accepted_connection.connection(session_executor), SessionWatch(watched), token);
    SessionPlace place(config.clients, config.clients_tx, table, id, watched, budget);
    table->attach(id, async::spawn(session_executor,
                                   session_task(std::move(session), std::move(accepted_connection), std::move(place)),
                                   config.task_name));
  }
  // The token is cancelled: sessions waiting for a request end now; the others finish the request
  // they serve and see the token, or are cut off after a grace. The grace is one for all of them,
  // so a stop takes at most that long however many peers stopped reading.
  // A session that holds its answer back for a delay writes it first; its grace runs from the
  // answer's due time, so a stop takes the longest such delay plus the grace, and kHeldAnswerLimit
  // at most.
  table->abort_waiting(std::nullopt);
  const auto grace_end = std::chrono::steady_clock::now() + kStopGrace;
  for (auto& w : table->take_all()) {
    auto until = stop_deadline(*w, grace_end);
    for (;;) {
      const auto left = std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                      std::chrono::steady_clock::duration::zero());
      if (co_await w->handle.join_for(left)) break;
      // The session may have begun its delay after the deadline was read.
      if (const auto later = stop_deadline(*w, grace_end); later > until) {
        until = later;
        continue;
      }
      w->handle.abort();
      co_await w->handle.join();
      break;
    }
  }
  co_return std::expected<void, CoreError>{};
}

}  // namespace velk::transport
