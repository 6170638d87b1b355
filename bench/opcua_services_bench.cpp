// The work one Read (one Double value) and one Browse (the Server object) do while the server lock is
// held: the whole handler, decoding and encoding included, called in-process without sockets. Each is
// set beside the limit measured in the same run (`x_limit`): copying a pre-encoded response of the
// same size, the least an answer costs. AddNodes adds the copy of the address space every committed
// node-management operation makes.
#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/services.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace velk::opcua;

struct Server {
    AddressSpace space;
    ServicesState state;
    services::SessionResolver resolve = [this](const RequestHeader&) -> std::expected<ServiceContext, services::HandlerError> {
        return ServiceContext{space, state, SessionView{}, DateTime::now(), 0};
    };
    Server() {
        (void)namespace0::build(space);
        (void)space.register_namespace("urn:bench");
        VariableAttributes a;
        a.value.value = Variant(ScalarValue(1.5));
        (void)space.insert_node(Node::make(NodeId::numeric(1, 1), "Value", std::move(a)));
        (void)space.add_reference(NodeId::numeric(0, 85), NodeId::numeric(0, 35), true, NodeId::numeric(1, 1));
    }
};

Buffer header() {
    Buffer b;
    (void)RequestHeader{}.encode(b);
    return b;
}

Bytes read_body() {
    auto b = header();
    binary::put<double>(b, 0);
    binary::put<std::uint32_t>(b, 2);
    binary::put<std::int32_t>(b, 1);
    (void)binary::write_node_id(b, NodeId::numeric(1, 1));
    binary::put<std::uint32_t>(b, 13);
    (void)binary::write_string(b, String{});
    (void)binary::write_qualified_name(b, {});
    return Bytes::from_vector(std::move(b));
}

Bytes browse_body() {
    auto b = header();
    (void)binary::write_node_id(b, NodeId{});
    binary::put<std::int64_t>(b, 0);
    binary::put<std::uint32_t>(b, 0);
    binary::put<std::uint32_t>(b, 0);
    binary::put<std::int32_t>(b, 1);
    (void)binary::write_node_id(b, NodeId::numeric(0, 2253));
    binary::put<std::uint32_t>(b, 0);
    (void)binary::write_node_id(b, NodeId::numeric(0, 33));
    binary::put<std::uint8_t>(b, 1);
    binary::put<std::uint32_t>(b, 0);
    binary::put<std::uint32_t>(b, 0x3F);
    return Bytes::from_vector(std::move(b));
}

// Nanoseconds to copy `n` pre-encoded bytes into a fresh buffer.
double copy_ns(std::size_t n) {
    const Buffer src(n, 0x5A);
    constexpr int kRounds = 100000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        Buffer out(src);
        benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

void run(benchmark::State& st, services::WireHandler handler, Bytes body) {
    Server server;
    auto probe = handler(server.resolve, body);
    if (!probe) return st.SkipWithError("handler failed");
    const double limit = copy_ns(probe->size());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : st) {
        auto out = handler(server.resolve, body);
        benchmark::DoNotOptimize(out);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(st.iterations());
    st.counters["response_bytes"] = static_cast<double>(probe->size());
    st.counters["x_limit"] = ns / limit;
}

void BM_ReadOneDouble(benchmark::State& st) { run(st, services::read, read_body()); }
void BM_BrowseServerObject(benchmark::State& st) { run(st, services::browse, browse_body()); }
BENCHMARK(BM_ReadOneDouble)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrowseServerObject)->Unit(benchmark::kMicrosecond);

// One committed AddNodes operation followed by the DeleteNodes that removes it again.
void BM_AddAndDeleteObject(benchmark::State& st) {
    Server server;
    auto ctx = *server.resolve({});
    Buffer attrs;
    binary::put<std::uint32_t>(attrs, 0);
    (void)binary::write_localized_text(attrs, {});
    (void)binary::write_localized_text(attrs, {});
    binary::put<std::uint32_t>(attrs, 0);
    binary::put<std::uint32_t>(attrs, 0);
    binary::put<std::uint8_t>(attrs, 0);
    const AddNodesItem item{{NodeId::numeric(0, 85), {}, 0}, NodeId::numeric(0, 35), {NodeId::numeric(1, 99), {}, 0},
                            {1, "Box"}, 1, ExtensionObject::binary(354, Bytes::from_vector(std::move(attrs))), {}};
    for (auto _ : st) {
        if (services::add_node(ctx, item).status.is_bad()) return st.SkipWithError("add failed");
        if (services::delete_node(ctx, {NodeId::numeric(1, 99), true}).is_bad()) return st.SkipWithError("delete failed");
    }
}
BENCHMARK(BM_AddAndDeleteObject)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
