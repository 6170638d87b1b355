// The node-management services on a large address space, called in-process as the dispatcher calls
// them under the server lock: 500 variables added under a folder that already holds 20,000, and a
// folder of 10,000 variables deleted with its children. Their cost should follow the edit, not the
// size of the space (each in tens of milliseconds).
#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/services.hpp"
#include "velk/opcua/type_ids.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace velk::opcua;

constexpr std::uint32_t kFolder = 1;
// Variable ids start above the folder's id, so no variable can collide with it: a server of 20,000
// variables uses ids 100 to 20,099.
constexpr std::uint32_t kFirstVariable = 100;

NodeId ns1(std::uint32_t n) { return NodeId::numeric(1, n); }

// Writes the attribute body by hand in wire order. The fields carry no tags, so swapping two
// writes or changing a width would shift everything decoded after them.
ExtensionObject variable_attributes() {
  Buffer b;
  binary::put<std::uint32_t>(b, 0);
  (void)binary::write_localized_text(b, {std::nullopt, std::string("V")});
  (void)binary::write_localized_text(b, {});
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  (void)binary::write_variant(b, Variant(ScalarValue(1.5)), DecodeLimits::standard());
  (void)binary::write_node_id(b, NodeId::numeric(0, node_ids::Double));
  // The first -1 is the value rank of a scalar; the second is the length of a null array of
  // dimensions, so no elements follow it.
  binary::put<std::int32_t>(b, -1);
  binary::put<std::int32_t>(b, -1);
  binary::put<std::uint8_t>(b, 1);
  binary::put<std::uint8_t>(b, 1);
  binary::put<double>(b, 0);
  binary::put<std::uint8_t>(b, 0);
  return ExtensionObject::binary(type_ids::VariableAttributes, Bytes::from_vector(std::move(b)));
}

// Encodes a fresh attribute body on every call, so the time measured around `Server::add` includes
// that encoding. The type definition stays empty here, while `folder` names one.
AddNodesItem variable(std::uint32_t id, std::uint32_t parent) {
  return AddNodesItem{{ns1(parent), {}, 0},
                      NodeId::numeric(0, node_ids::HasComponent),
                      {ns1(id), {}, 0},
                      {1, "V"},
                      2,
                      variable_attributes(),
                      {}};
}

AddNodesItem folder(std::uint32_t id) {
  Buffer b;
  binary::put<std::uint32_t>(b, 0);
  (void)binary::write_localized_text(b, {std::nullopt, std::string("F")});
  (void)binary::write_localized_text(b, {});
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint32_t>(b, 0);
  binary::put<std::uint8_t>(b, 0);
  return AddNodesItem{{NodeId::numeric(0, node_ids::Objects), {}, 0},
                      NodeId::numeric(0, node_ids::Organizes),
                      {ns1(id), {}, 0},
                      {1, "F"},
                      1,
                      ExtensionObject::binary(type_ids::ObjectAttributes, Bytes::from_vector(std::move(b))),
                      {NodeId::numeric(0, node_ids::FolderType), {}, 0}};
}

// Namespace 0 and a folder under Objects holding `n` variables (put in directly, not measured).
struct Server {
  AddressSpace space;
  ServicesState state;
  // Works on the two members above, so it must stay declared after them. A copied `Server` would
  // still point at the original's space.
  ServiceContext ctx{space, state, SessionView{}, DateTime::now(), 0};

  explicit Server(std::uint32_t n) {
    (void)namespace0::build(space);
    (void)space.register_namespace("urn:bench");
    if (services::add_node(ctx, folder(kFolder)).status != codes::kGood) std::abort();
    for (std::uint32_t i = 0; i < n; ++i) {
      VariableAttributes a;
      a.value.value = Variant(ScalarValue(1.5));
      a.data_type = NodeId::numeric(0, node_ids::Double);
      const NodeId id = ns1(kFirstVariable + i);
      // The node goes in first because both references start from it, and `||` stops at the first
      // failure. `false` records the folder link as an inverse reference, seen from the variable.
      // Aborting keeps a half-filled folder from being measured.
      if (!space.insert_node(Node::make(id, "V", std::move(a))) ||
          !space.add_reference(id, NodeId::numeric(0, node_ids::HasComponent), false, ns1(kFolder)) ||
          !space.add_reference(id, NodeId::numeric(0, node_ids::HasTypeDefinition), true,
                               NodeId::numeric(0, node_ids::BaseDataVariableType)))
        std::abort();
    }
  }
  // The ids `first` to `first + n - 1` must be unused, since any status but good ends the process.
  void add(std::uint32_t first, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (services::add_node(ctx, variable(first + i, kFolder)).status != codes::kGood) std::abort();
  }
};

void BM_AddNodes500Into20000(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    // A new server per iteration keeps the starting size at 20,000 and the ids below free; a
    // reused one would already hold them.
    auto server = std::make_unique<Server>(20'000);
    st.ResumeTiming();
    // Starts at the first free id, 100 + 20,000 = 20,100, and ends at 20,599.
    server->add(kFirstVariable + 20'000, 500);
    st.PauseTiming();
    // Destroyed while the clock is stopped; left to the end of the scope, the teardown would be
    // timed.
    server.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_AddNodes500Into20000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeleteFolderOf10000(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto server = std::make_unique<Server>(10'000);
    st.ResumeTiming();
    if (services::delete_node(server->ctx, {ns1(kFolder), true}) != codes::kGood) std::abort();
    st.PauseTiming();
    // Deleting the folder must have taken its children along, so finding the first variable means
    // the wrong work was timed. The lookup itself falls outside the timing.
    if (server->space.find_node(ns1(kFirstVariable))) std::abort();
    server.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteFolderOf10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
