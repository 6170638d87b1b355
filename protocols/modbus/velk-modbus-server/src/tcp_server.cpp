// Modbus TCP and RTU over TCP: the accept loop and one session per connection.
// g++ 12 at -O2 reports a std::expected held in the race result's variant as maybe uninitialized
// (a known false positive of that compiler); it is always constructed before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "velk/modbus/server.hpp"

#include "session_common.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/async/spawn.hpp"
#include "velk/transport/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace velk::modbus {

namespace {

using async::CancellationToken;
using async::Task;
using core::CoreError;
using transport::StreamConnection;

constexpr std::size_t kRtuChunk = 256;
// Room for one whole MBAP frame plus the start of a pipelined one.
constexpr std::size_t kMbapBuffer = 2 * mbap::kMaxFrame;

enum class SessionEnd { Continue, Cancelled };

struct SessionConfig {
    std::chrono::nanoseconds request_timeout;
    std::optional<std::chrono::nanoseconds> rtu_gap;
    std::shared_ptr<const UnitDispatch> dispatch;
    HookHandle hook;
    std::optional<GarbageSender> garbage_tx;
};

// What the accept loop knows of a running session: whether it waits for a frame, serves one or
// writes an answer, and since when. The loop ends a session that waits too long for a frame or for
// its answer to leave (a master that never reads would otherwise hold its connection and permit for
// ever), or that waits for a frame when the device stops, by aborting it; a session that is serving
// finishes its request first. This keeps timers and races off the per-request path.
struct SessionWatch {
    enum Phase : int { Waiting, Serving, Writing };
    std::atomic<int> phase{Waiting};
    std::atomic<std::int64_t> waiting_since{0};  // steady clock, nanoseconds; start of the wait or write
    async::JoinHandle handle;
    bool attached = false;  // under the table's lock

    static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
};

// One connection's state; its buffers are reused for every request.
class TcpSession {
public:
    TcpSession(StreamConnection conn, SessionConfig cfg, CancellationToken token,
               std::shared_ptr<SessionWatch> watch = nullptr)
        : conn_(std::move(conn)), cfg_(std::move(cfg)), token_(std::move(token)), watch_(std::move(watch)) {
        rtu_frame_.reserve(2 * rtu::kMaxFrame);
        pdu_.reserve(kMaxPduSize);
        out_.reserve(ascii::kMaxFrame);
        ctx_.raw.reserve(mbap::kMaxFrame);
        ctx_.framing = cfg_.rtu_gap ? Framing::Rtu : Framing::Mbap;
    }

    Task<std::expected<void, ModbusServerError>> run() {
        for (;;) {
            std::expected<std::span<const std::uint8_t>, ModbusServerError> frame;
            if (watch_) {
                // Watched by the accept loop: announce the wait, then look at the token (the loop
                // cancels first and inspects the phase after, so one of the two sees the other).
                watch_->waiting_since.store(SessionWatch::now());
                watch_->phase.store(SessionWatch::Waiting);
                if (token_.is_cancelled()) co_return std::expected<void, ModbusServerError>{};
                if (!cfg_.rtu_gap) {
                    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
                    if (auto ready = buffered_mbap_frame()) {
                        frame = std::move(*ready);
                    } else {
                        auto read = co_await read_mbap_frame();
                        frame = std::move(read);
                    }
                } else {
                    auto read = co_await read_rtu_frame();
                    frame = std::move(read);
                }
                watch_->phase.store(SessionWatch::Serving);
            } else if (token_.is_cancelled()) {
                co_return std::expected<void, ModbusServerError>{};
            } else if (!cfg_.rtu_gap) {
                if (auto ready = buffered_mbap_frame()) {
                    frame = std::move(*ready);
                } else {
                    auto r = co_await async::race(read_mbap_frame(), &token_, cfg_.request_timeout);
                    if (r.cancelled()) co_return std::expected<void, ModbusServerError>{};
                    if (r.timed_out())
                        co_return std::unexpected(ModbusServerError::idle(cfg_.request_timeout));
                    frame = std::move(r.value());
                }
            } else {
                auto r = co_await async::race(read_rtu_frame(), &token_, cfg_.request_timeout);
                if (r.cancelled()) co_return std::expected<void, ModbusServerError>{};
                if (r.timed_out()) co_return std::unexpected(ModbusServerError::idle(cfg_.request_timeout));
                frame = std::move(r.value());
            }
            if (!frame) co_return std::unexpected(std::move(frame.error()));
            auto served = co_await serve(*frame);
            if (!served) co_return std::unexpected(std::move(served.error()));
            if (*served == SessionEnd::Cancelled) co_return std::expected<void, ModbusServerError>{};
        }
    }

private:
    void report_garbage(std::span<const std::uint8_t> raw, const ModbusError& e) {
        if (cfg_.garbage_tx) cfg_.garbage_tx->send(GarbageFrame{{raw.begin(), raw.end()}, e.message()});
    }

    std::size_t buffered() const { return in_end_ - in_begin_; }
    std::span<const std::uint8_t> window(std::size_t n) const { return {in_.data() + in_begin_, n}; }

    // A whole MBAP frame at the front of the buffer, a header error, or nothing yet.
    std::optional<std::expected<std::span<const std::uint8_t>, ModbusServerError>> buffered_mbap_frame() {
        if (buffered() < mbap::kHeaderSize) return std::nullopt;
        const auto h = window(mbap::kHeaderSize);
        const std::uint16_t protocol = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
        const std::uint16_t length = static_cast<std::uint16_t>(h[4] << 8 | h[5]);
        if (protocol != 0) {
            const auto e = ModbusError::invalid_frame("MBAP protocol identifier must be zero");
            report_garbage(h, e);
            return std::unexpected(ModbusServerError::modbus(e));
        }
        if (length < 2 || length > 254) {
            const auto e = ModbusError::invalid_frame("MBAP length must be in 2..=254");
            report_garbage(h, e);
            return std::unexpected(ModbusServerError::modbus(e));
        }
        const std::size_t total = std::size_t{length} + 6;
        if (buffered() < total) return std::nullopt;
        const auto frame = window(total);
        in_begin_ += total;
        if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
        return frame;
    }

    // Reads until the buffer holds one whole frame (or its header fails). The frame stays valid
    // until the next read: compaction only happens at the start of a read.
    Task<std::expected<std::span<const std::uint8_t>, ModbusServerError>> read_mbap_frame() {
        for (;;) {
            if (auto ready = buffered_mbap_frame()) co_return std::move(*ready);
            if (in_begin_ > 0 && in_end_ + mbap::kMaxFrame > in_.size()) {
                std::memmove(in_.data(), in_.data() + in_begin_, buffered());
                in_end_ -= in_begin_;
                in_begin_ = 0;
            }
            auto n = co_await detail::abortable(conn_.read(std::span(in_.data() + in_end_, in_.size() - in_end_)));
            if (!n) co_return std::unexpected(ModbusServerError::core(std::move(n.error())));
            in_end_ += *n;
        }
    }

    // Chunks until the line has been silent for the gap; the deadline starts again after every chunk.
    Task<std::expected<std::span<const std::uint8_t>, ModbusServerError>> read_rtu_frame() {
        rtu_frame_.clear();
        auto first = co_await detail::abortable(conn_.read(chunk_));
        if (!first) co_return std::unexpected(ModbusServerError::core(std::move(first.error())));
        std::size_t n = *first;
        for (;;) {
            rtu_frame_.insert(rtu_frame_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
            if (rtu_frame_.size() > rtu::kMaxFrame) {
                const auto e = ModbusError::invalid_frame("RTU ADU exceeds 256 bytes");
                report_garbage(rtu_frame_, e);
                co_return std::unexpected(ModbusServerError::modbus(e));
            }
            auto next = co_await async::race(detail::abortable(conn_.read(chunk_)), nullptr, *cfg_.rtu_gap);
            if (next.timed_out()) break;
            if (!next.value()) co_return std::unexpected(ModbusServerError::core(std::move(next.value().error())));
            n = *next.value();
        }
        co_return std::span<const std::uint8_t>(rtu_frame_);
    }

    Task<std::expected<SessionEnd, ModbusServerError>> serve(std::span<const std::uint8_t> frame) {
        std::span<const std::uint8_t> pdu;
        std::uint16_t transaction_id = 0;
        std::uint8_t unit = 0;
        if (!cfg_.rtu_gap) {
            auto adu = mbap::parse_adu(frame);
            if (!adu) {
                report_garbage(frame, adu.error());
                co_return std::unexpected(ModbusServerError::modbus(adu.error()));
            }
            pdu = adu->pdu;
            transaction_id = adu->transaction_id;
            unit = adu->unit_id;
        } else {
            auto adu = rtu::parse_adu(frame);
            if (!adu) {
                report_garbage(frame, adu.error());
                co_return std::unexpected(ModbusServerError::modbus(adu.error()));
            }
            pdu = adu->pdu;
            unit = adu->unit_id;
        }

        std::optional<ModbusResponse> answer;
        auto request = ModbusRequest::decode(pdu);
        if (!request) {
            report_garbage(frame, request.error());
            answer = detail::decode_failure_answer(pdu, request.error());
        } else {
            ctx_.raw.assign(frame.begin(), frame.end());
            ctx_.request = std::move(*request);
            ctx_.transaction_id = transaction_id;
            ctx_.unit_id = unit;
            ctx_.function = pdu[0];
            if (cfg_.hook) {
                auto r = co_await detail::hook_before(*cfg_.hook, ctx_, token_);
                if (!r) co_return SessionEnd::Cancelled;
                answer = std::move(*r);
            }
            if (!answer) {
                const UnitDispatch& d = *cfg_.dispatch;
                if (!d.any_unit && unit != d.unit_id) {
                    answer = ModbusResponse::exception(ctx_.function, ModbusException::GatewayTargetFailedToRespond);
                } else {
                    auto r = execute_request(d.handle, unit, ctx_.request);
                    answer = r ? std::move(*r) : ModbusResponse::exception(ctx_.function, r.error());
                }
            }
            if (cfg_.hook) {
                // A delay inside the hook races the device's token: a stop drops the delayed answer.
                auto r = co_await detail::hook_after(*cfg_.hook, ctx_, std::move(*answer), token_);
                if (!r) co_return SessionEnd::Cancelled;
                if (!*r) co_return SessionEnd::Continue;
                answer = std::move(**r);
            }
        }

        pdu_.clear();
        answer->encode_to(pdu_);
        out_.clear();
        if (auto ok = encode_frame_to(cfg_.rtu_gap ? Framing::Rtu : Framing::Mbap, transaction_id, unit, pdu_, out_);
            !ok) {
            co_return std::unexpected(ModbusServerError::modbus(ok.error()));
        }
        if (watch_) {
            // A master that stops reading holds neither its connection nor a stop: the accept loop
            // aborts a session whose write has not finished within the request limit, or soon after
            // the device stops.
            watch_->waiting_since.store(SessionWatch::now());
            watch_->phase.store(SessionWatch::Writing);
            auto w = co_await conn_.write_all(out_);
            watch_->phase.store(SessionWatch::Serving);
            if (!w) co_return std::unexpected(ModbusServerError::core(std::move(w.error())));
            co_return SessionEnd::Continue;
        }
        // Unwatched, the write is bounded here: the request limit, then the answer is given up.
        auto w = co_await async::race(detail::abortable(conn_.write_all(out_)), &token_, cfg_.request_timeout);
        if (w.cancelled()) co_return SessionEnd::Cancelled;
        if (w.timed_out())
            co_return std::unexpected(ModbusServerError::core(CoreError::operation_timeout(cfg_.request_timeout)));
        if (!w.value()) co_return std::unexpected(ModbusServerError::core(std::move(w.value().error())));
        co_return SessionEnd::Continue;
    }

    StreamConnection conn_;
    SessionConfig cfg_;
    CancellationToken token_;
    std::shared_ptr<SessionWatch> watch_;
    std::array<std::uint8_t, kMbapBuffer> in_{};
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::array<std::uint8_t, kRtuChunk> chunk_{};
    std::vector<std::uint8_t> rtu_frame_;
    std::vector<std::uint8_t> pdu_;
    std::vector<std::uint8_t> out_;
    ModbusRequestContext ctx_;
};

// The accept loop's live sessions, so that it can end idle ones, wait for the others when the
// device stops, or abort them all when the server ends on an accept error. A session removes
// itself when it ends.
struct SessionTable {
    std::mutex m;
    std::unordered_map<std::uint64_t, std::shared_ptr<SessionWatch>> live;
    std::uint64_t next = 1;

    std::pair<std::uint64_t, std::shared_ptr<SessionWatch>> reserve() {
        std::lock_guard lk(m);
        const auto id = next++;
        auto w = std::make_shared<SessionWatch>();
        w->waiting_since = SessionWatch::now();
        live.emplace(id, w);
        return {id, std::move(w)};
    }
    void attach(std::uint64_t id, async::JoinHandle h) {
        std::lock_guard lk(m);
        if (auto it = live.find(id); it != live.end()) {
            it->second->handle = std::move(h);
            it->second->attached = true;
        }
    }
    void remove(std::uint64_t id) {
        std::lock_guard lk(m);
        live.erase(id);
    }
    bool empty() {
        std::lock_guard lk(m);
        return live.empty();
    }
    // Aborts the sessions waiting for a frame, since before `cutoff` when given; with a cutoff also
    // the sessions whose answer write has been stuck since before it.
    void abort_waiting(std::optional<std::int64_t> cutoff) {
        std::lock_guard lk(m);
        for (auto& [id, w] : live) {
            if (!w->attached) continue;
            const int phase = w->phase.load();
            if (phase == SessionWatch::Serving || (!cutoff && phase == SessionWatch::Writing)) continue;
            if (cutoff && w->waiting_since.load() > *cutoff) continue;
            w->handle.abort();
        }
    }
    std::vector<std::shared_ptr<SessionWatch>> take_all() {
        std::lock_guard lk(m);
        std::vector<std::shared_ptr<SessionWatch>> out;
        out.reserve(live.size());
        for (auto& [id, w] : live)
            if (w->attached) out.push_back(w);
        live.clear();
        return out;
    }
};

// How long a stopping device lets a session finish the request it is serving.
constexpr std::chrono::seconds kStopGrace{1};

void publish_count(const std::shared_ptr<async::WatchSender<std::uint32_t>>& tx, std::uint32_t n) {
    if (tx) tx->send(n);
}

Task<void> session_task(StreamConnection conn, SessionConfig cfg, CancellationToken token,
                        std::shared_ptr<std::atomic<std::uint32_t>> clients,
                        std::shared_ptr<async::WatchSender<std::uint32_t>> clients_tx,
                        std::shared_ptr<SessionTable> table, std::uint64_t id, std::shared_ptr<SessionWatch> watch) {
    // Runs on every way out, an abort included, so the count never stays too high.
    struct Leave {
        std::shared_ptr<std::atomic<std::uint32_t>>& clients;
        std::shared_ptr<async::WatchSender<std::uint32_t>>& tx;
        std::shared_ptr<SessionTable>& table;
        std::uint64_t id;
        ~Leave() {
            publish_count(tx, clients->fetch_sub(1) - 1);
            table->remove(id);
        }
    } leave{clients, clients_tx, table, id};
    TcpSession session(std::move(conn), std::move(cfg), std::move(token), std::move(watch));
    (void)co_await session.run();
}

}  // namespace

Task<std::expected<void, ModbusServerError>> run_tcp_session(transport::StreamConnection conn,
                                                             std::chrono::nanoseconds request_timeout,
                                                             std::optional<std::chrono::nanoseconds> rtu_gap,
                                                             std::shared_ptr<const UnitDispatch> dispatch,
                                                             HookHandle hook, std::optional<GarbageSender> garbage_tx,
                                                             CancellationToken token) {
    TcpSession session(std::move(conn),
                       SessionConfig{request_timeout, rtu_gap, std::move(dispatch), std::move(hook),
                                     std::move(garbage_tx)},
                       std::move(token));
    co_return co_await session.run();
}

Task<std::expected<void, CoreError>> accept_loop(ModbusTcpServer server, CancellationToken token) {
    auto table = std::make_shared<SessionTable>();
    const SessionConfig base{server.request_timeout, server.rtu_gap, server.dispatch, server.hook, server.garbage_tx};
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(server.request_timeout);
    // Idle sessions are looked for a few times per limit, at most once per second.
    const auto sweep = std::clamp<std::chrono::nanoseconds>(limit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    // The sweep keeps its own schedule: masters that connect more often than it runs, or accept
    // errors that repeat, must not keep it from ending the idle sessions.
    auto next_sweep = std::chrono::steady_clock::now() + sweep;
    for (;;) {
        if (token.is_cancelled()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_sweep) {
            table->abort_waiting(SessionWatch::now() - limit.count());
            next_sweep = now + sweep;
        }
        // A device without connections has nothing to sweep: its accept waits without a timer.
        const auto wait = table->empty() ? std::nullopt : std::optional<std::chrono::nanoseconds>(next_sweep - now);
        auto accepted = co_await async::race(detail::abortable(server.listener->accept()), &token, wait);
        if (accepted.cancelled()) break;
        if (accepted.timed_out()) continue;
        if (!accepted.value()) {
            CoreError e = std::move(accepted.value().error());
            if (is_transient_accept_error(e)) {
                if (server.on_transient_accept_error) server.on_transient_accept_error(e);
                auto paused = co_await async::race(async::sleep(kAcceptRetryPause), &token, std::nullopt);
                if (paused.cancelled()) break;
                continue;
            }
            for (auto& w : table->take_all()) w->handle.abort();
            co_return std::unexpected(std::move(e));
        }
        publish_count(server.clients_tx, server.clients->fetch_add(1) + 1);
        auto [id, watch] = table->reserve();
        // The session runs on the context of its socket (taken before the connection is moved).
        const auto conn_executor = accepted.value()->executor();
        table->attach(id, async::spawn(conn_executor,
                                       session_task(std::move(*accepted.value()), base, token, server.clients,
                                                    server.clients_tx, table, id, watch),
                                       "velk_modbus_server"));
    }
    // The token is cancelled: sessions waiting for a frame end now; the others finish the request
    // they serve (a delayed answer is dropped) and see the token, or are cut off after a grace.
    // The grace is one for all of them, so a stop takes at most that long however many masters
    // stopped reading.
    table->abort_waiting(std::nullopt);
    const auto grace_end = std::chrono::steady_clock::now() + kStopGrace;
    for (auto& w : table->take_all()) {
        const auto left = std::max<std::chrono::steady_clock::duration>(grace_end - std::chrono::steady_clock::now(),
                                                                         std::chrono::steady_clock::duration::zero());
        if (!co_await w->handle.join_for(left)) {
            w->handle.abort();
            co_await w->handle.join();
        }
    }
    co_return std::expected<void, CoreError>{};
}

}  // namespace velk::modbus
