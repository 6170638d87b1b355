// The Modbus binding: the project, the devices' lifecycle and relays, the snapshot, the
// diagnostics summary and the register access commands.
#include "protocols/modbus.hpp"

#include <velk/async/spawn.hpp>
#include <velk/modsim/runtime.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velk::app {

namespace {

using modsim::DataArea;
using modsim::ModsimRuntime;
using Json = args::Json;

// Built from its JSON form and then written by the project writer, so the stored text is the
// writer's rendering of exactly the typed project.
constexpr std::string_view kModbusDemo = R"({
  "format_version": 2,
  "name": "BraskOne Demo",
  "tick_interval_ms": 100,
  "devices": [
    {
      "id": "dev-1",
      "name": "Modbus 网关",
      "connection": { "type": "tcp", "port": 502 },
      "unit": { "mode": "any" },
      "registers": "full",
      "windows": [
        { "id": "win-holding", "area": "holding_registers", "unit_id": null, "address": 0, "quantity": 4 },
        { "id": "win-input", "area": "input_registers", "unit_id": null, "address": 0, "quantity": 3 }
      ],
      "simulations": [
        { "area": "input_registers", "address": 0, "format": "float",
          "sim": { "kind": "sine", "period_ms": 2000, "amplitude": 10.0, "offset": 25.0 } },
        { "area": "input_registers", "address": 2,
          "sim": { "kind": "ramp", "min": 0, "max": 100, "step": 1, "period_ms": 500 } },
        { "area": "holding_registers", "address": 0, "format": "unsigned",
          "sim": { "kind": "constant", "value": { "U16": 1 } } }
      ]
    }
  ]
})";

// ---- register access ----

struct RegisterRequest {
  std::string device_id;
  std::uint8_t unit_id = 0;
  // Kept as the caller's text; the commands turn it into a DataArea and refuse a name it does not
  // know.
  std::string area;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;  // read
  Json values;                 // write
};

// Reads the request record from an object by its keys, or from an array of the five members
// in order. The reason text, as the JSON mapping words it.
constexpr std::string_view kRequestKeys[2][5] = {{"deviceId", "unitId", "area", "address", "quantity"},
                                                 {"deviceId", "unitId", "area", "address", "values"}};

// Both forms are first reduced to five pointers in key order, so the type checks below are written
// once. For a read, ["dev-1", 1, "holding_registers", 0, 4] means the same as the object with
// deviceId, unitId, area, address and quantity. The fields are checked in that order and the first
// bad one gives the error.
std::expected<RegisterRequest, std::string> read_request(const Json& v, bool write) {
  const auto& keys = kRequestKeys[write ? 1 : 0];
  const std::string_view record = write ? "struct WriteDeviceDto" : "struct ReadDeviceDto";
  // The pointers borrow from v, so nothing here may outlive or change it. Past the branches below
  // every one of them is set.
  std::array<const Json*, 5> fields{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = v.find(keys[i]);
      // A missing key is refused, while additional keys in the object are ignored. The array form
      // is stricter and must have exactly five members.
      if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
      fields[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != 5)
      return std::unexpected(fmt::format("invalid length {}, expected {} with 5 elements", v.size(), record));
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &v[i];
  } else {
    return std::unexpected(args::invalid_type(v, record));
  }
  RegisterRequest r;
  if (!fields[0]->is_string()) return std::unexpected(args::invalid_type(*fields[0], "a string"));
  r.device_id = fields[0]->get<std::string>();
  // The limit handed over matches the width of the cast below: 255 for the eight-bit unit, 65535
  // for the sixteen-bit address and quantity. Raise one without the other and the cast would cut
  // the number.
  auto unit = args::read_unsigned(*fields[1], 255, "u8");
  if (!unit) return std::unexpected(unit.error());
  r.unit_id = static_cast<std::uint8_t>(*unit);
  if (!fields[2]->is_string()) return std::unexpected(args::invalid_type(*fields[2], "a string"));
  r.area = fields[2]->get<std::string>();
  auto address = args::read_unsigned(*fields[3], 65535, "u16");
  if (!address) return std::unexpected(address.error());
  r.address = static_cast<std::uint16_t>(*address);
  if (write) {
    // Only the outer shape is checked here. What an element may be depends on the area, which is
    // still plain text at this point, so write_device checks the elements.
    if (!fields[4]->is_array()) return std::unexpected(args::invalid_type(*fields[4], "a sequence"));
    r.values = *fields[4];
  } else {
    auto quantity = args::read_unsigned(*fields[4], 65535, "u16");
    if (!quantity) return std::unexpected(quantity.error());
    r.quantity = static_cast<std::uint16_t>(*quantity);
  }
  return r;
}

std::expected<RegisterRequest, std::string> request_arg(const Call& call, bool write) {
  auto reader = call.reader();
  auto value = reader.value("command");
  if (!value) return std::unexpected(value.error());
  // A parsed object holds a key only once, so repeats have to be looked for in the call itself.
  // This comes before read_request, and a repeated key is reported even if other fields are bad
  // too.
  if (auto twice = call.repeated_member("command", kRequestKeys[write ? 1 : 0])) {
    return std::unexpected(reader.error("command", fmt::format("duplicate field `{}`", *twice)));
  }
  auto request = read_request(*value, write);
  if (!request) return std::unexpected(reader.error("command", request.error()));
  return request;
}

// Goes through ModsimError so that a refusal made here is worded as an invalid operation of the
// simulator.
std::string exception_text(modbus::ModbusException e) {
  return modsim::ModsimError::invalid_operation(fmt::format("Modbus exception: {}", modbus::to_string(e))).message();
}

// Reads a range straight from the register bank of a running device. Request, area, runtime and
// unit are settled first, and the range is checked last, under the bank's read lock.
async::Task<Answer> read_device(std::shared_ptr<AppState> st, Call call) {
  auto req = request_arg(call, false);
  if (!req) co_return Answer::error(req.error());
  auto area = modsim::data_area_from_str(req->area);
  if (!area) co_return Answer::error(area.error());
  auto rt = co_await running_device(st->part<ModbusBinding>(), req->device_id);
  if (!rt) co_return Answer::error(rt.error());

  auto slot = (*rt)->find_unit(req->device_id, req->unit_id);
  if (!slot) co_return Answer::error(refusal_of(**rt, req->device_id, slot.error().message()));
  nlohmann::ordered_json out;
  {
    // The guard covers the check and the copying, so the values come from one state of the bank.
    // Nothing is awaited while it is held.
    auto bank = (*slot)->handle.bank->read();
    if (req->quantity == 0) co_return Answer::error(exception_text(modbus::ModbusException::IllegalDataValue));
    // The sum is made in 32 bits: address 65535 with quantity 2 gives 65537, where a sixteen-bit
    // sum would come to 1. The check must stay ahead of the subspan calls, which need a range that
    // lies inside the area.
    if (std::uint32_t(req->address) + req->quantity > modsim::kAreaLimit) {
      co_return Answer::error(exception_text(modbus::ModbusException::IllegalDataAddress));
    }
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    if (modsim::is_bit_area(*area)) {
      const auto bits = bank->bits(*area).subspan(req->address, req->quantity);
      // Bits are stored as bytes; the comparison makes them JSON true or false instead of numbers.
      // The "type" member tells the caller which of the two forms follows.
      for (auto b : bits) values.push_back(b != 0);
      out["type"] = "bits";
    } else {
      const auto regs = bank->registers(*area).subspan(req->address, req->quantity);
      for (auto r : regs) values.push_back(r);
      out["type"] = "registers";
    }
    out["values"] = std::move(values);
  }
  // The default dump is enough here: the answer holds numbers, booleans and fixed ASCII words, so
  // there is no outside text with bad UTF-8 to replace.
  co_return Answer::value(out.dump());
}

// Writes a range of coils or holding registers. Every value is converted before the runtime is
// looked up, so one bad element refuses the whole request with nothing written.
async::Task<Answer> write_device(std::shared_ptr<AppState> st, Call call) {
  auto req = request_arg(call, true);
  if (!req) co_return Answer::error(req.error());
  auto area = modsim::data_area_from_str(req->area);
  if (!area) co_return Answer::error(area.error());
  std::vector<std::uint16_t> words;
  std::vector<std::uint8_t> bits;
  // Only the vector belonging to the area is filled. An empty list passes either loop and is
  // refused further down, where the count is known.
  if (*area == DataArea::Coils) {
    for (const auto& v : req->values) {
      // Strict on purpose of the type: [true, false] becomes 1 and 0, while the numbers 1 and 0
      // are refused.
      if (!v.is_boolean()) co_return Answer::error("coil values must be boolean");
      bits.push_back(v.get<bool>() ? 1 : 0);
    }
  } else if (*area == DataArea::HoldingRegisters) {
    for (const auto& v : req->values) {
      // Integers only: -1, 5.0 and 1e2 do not qualify.
      const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
      // The order matters: the unsigned value is fetched only after the element is known to be a
      // whole number that is not negative. The upper limit then makes the cast below exact, so
      // 65535 is stored and 65536 is refused.
      if (!whole || v.get<std::uint64_t>() > 65535) co_return Answer::error("register values must be in 0..=65535");
      words.push_back(static_cast<std::uint16_t>(v.get<std::uint64_t>()));
    }
  } else {
    co_return Answer::error("only coils and holding registers are writable");
  }
  auto rt = co_await running_device(st->part<ModbusBinding>(), req->device_id);
  if (!rt) co_return Answer::error(rt.error());

  auto slot = (*rt)->find_unit(req->device_id, req->unit_id);
  if (!slot) co_return Answer::error(refusal_of(**rt, req->device_id, slot.error().message()));
  {
    // One write lock spans the range check, the copy and the change note, so a reader that locks
    // the bank sees the range either before or after the write, not half of it.
    auto bank = (*slot)->handle.bank->write();
    const std::size_t count = *area == DataArea::Coils ? bits.size() : words.size();
    if (count == 0) co_return Answer::error(exception_text(modbus::ModbusException::IllegalDataValue));
    // The count has the width of size_t, so the sum does not wrap: address 65534 with 3 values
    // gives 65537. The copies below do no range check and depend on this one.
    if (req->address + count > modsim::kAreaLimit) {
      co_return Answer::error(exception_text(modbus::ModbusException::IllegalDataAddress));
    }
    if (*area == DataArea::Coils) {
      std::copy(bits.begin(), bits.end(), bank->bits(*area).begin() + req->address);
    } else {
      std::copy(words.begin(), words.end(), bank->registers(*area).begin() + req->address);
    }
    bank->note_change();  // once for the whole write
  }
  co_return null_answer();
}

// The two commands that come on top of the lifecycle names of the binding. Both handlers are
// wrapped by run_async, which fixes their signature.
constexpr CommandSpec kModbus[] = {
    {"read_device", RunMode::Task, run_async<read_device>},
    {"write_device", RunMode::Task, run_async<write_device>},
};

}  // namespace

// Only parses the text. Validation happens when project_text writes the project, so
// modbus_demo_text, which does both, is the path that checks the demo fully.
ModbusBinding::Project ModbusBinding::demo_project() {
  auto project = modsim::ModsimProject::from_json(kModbusDemo);
  if (!project) demo_failed("demo project must serialize", project.error().message());
  return std::move(*project);
}

// Writing validates the project, so this can fail. The signature has no room for an error, and a
// failure goes to demo_failed, which must not return because the text is used right after.
std::string ModbusBinding::project_text(const Project& project) {
  auto text = project.to_json();
  if (!text) demo_failed("demo project must serialize", text.error().message());
  return std::move(*text);
}

std::string modbus_demo_text() { return ModbusBinding::project_text(ModbusBinding::demo_project()); }

// Gives the typed project with the writer's text for it, or the reason for the refusal. The
// caller's own formatting is not kept.
std::expected<Accepted<ModbusBinding::Project>, std::string> ModbusBinding::accept(std::string_view json) {
  auto project = modsim::ModsimProject::from_json(json);
  if (!project) return std::unexpected(project.error().message());
  auto text = project->to_json();  // validates first
  if (!text) return std::unexpected(text.error().message());
  // Moved only now, because writing the text above needed the project intact.
  return Accepted<Project>{std::move(*project), std::move(*text)};
}

// Builds a runtime for one device by giving it a project that holds just that device. The version,
// name and tick interval are carried over, so the device runs under the same settings as in the
// full project.
async::Task<std::expected<std::shared_ptr<ModsimRuntime>, std::string>> ModbusBinding::build(State& m, std::string id) {
  modsim::ModsimProject one;
  {
    // Held only while copying. The runtime is created after the block, from a project that shares
    // nothing with the stored one.
    auto project = co_await m.project_lock.read();
    auto it =
        std::find_if(m.project.devices.begin(), m.project.devices.end(), [&](const auto& d) { return d.id == id; });
    if (it == m.project.devices.end()) co_return std::unexpected(fmt::format("unknown device '{}'", id));
    one.format_version = m.project.format_version;
    one.name = m.project.name;
    one.tick_interval_ms = m.project.tick_interval_ms;
    one.devices.push_back(*it);
  }
  auto runtime = ModsimRuntime::create(std::move(one));
  if (!runtime) co_return std::unexpected(runtime.error().message());
  co_return std::move(*runtime);
}

SpawnRelays ModbusBinding::subscribe(const AppState& st, Runtime& rt) {
  return standard_relays<ModbusBinding>(st.events, st.count_event, rt);
}

// Lists the configured devices in project order. The ids are copied under the project lock and
// looked up under the running lock, so the two are not held together. With three devices
// configured and one running, configured_devices is 3 and active_devices is 1.
async::Task<Answer> ModbusBinding::snapshot(State& m) {
  std::string name;
  std::vector<std::string> ids;
  {
    auto project = co_await m.project_lock.read();
    name = m.project.name;
    for (const auto& d : m.project.devices) ids.push_back(d.id);
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  std::size_t active = 0;
  {
    // This lock stays held across the await in the loop, since the iterator into the map is still
    // in use there.
    auto running = co_await m.running_lock.read();
    for (const auto& id : ids) {
      auto it = m.running.find(id);
      if (it == m.running.end()) {
        devices.push_back({{"device_id", id}, {"running", false}, {"clients", 0}});
        continue;
      }
      const auto status = co_await it->second->device_statuses();
      // A runtime reports a list of devices, so each one gets its own row under the id it reports.
      // Those made by build hold a single device, which gives one row.
      for (const auto& d : status.devices) {
        if (d.running) ++active;
        devices.push_back({{"device_id", d.device_id}, {"running", d.running}, {"clients", d.clients}});
      }
    }
  }
  // The keys are in snake case here, while the IEC 104 snapshot uses camel case. Readers depend on
  // these spellings, so the two cannot be merged without changing an answer.
  nlohmann::ordered_json out;
  out["project_name"] = name;
  out["configured_devices"] = ids.size();
  out["active_devices"] = active;
  out["devices"] = std::move(devices);
  co_return Answer::value(out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Each runtime as the diagnostics list it: {"active_devices", "configured_devices"}.
async::Task<json::Value> ModbusBinding::summary(State& m, diag::Diagnostics d) {
  // Not a coroutine itself: it returns the task of bounded_summary. The status of a device has to
  // be awaited, so the outer lambda hands back that pending work and the inner one turns the
  // finished status into JSON. Neither captures anything, so neither can hold a reference that has
  // expired.
  return bounded_summary(m, std::move(d), kSummaryProvider, "modsim", [](const ModsimRuntime& rt) {
    return diag::status_as_json(rt.device_statuses(), [](const modsim::ModsimStatus& s) {
      json::Object o;
      o.push_back("active_devices", json::Value(static_cast<std::uint64_t>(s.active_devices)));
      o.push_back("configured_devices", json::Value(static_cast<std::uint64_t>(s.configured_devices)));
      return json::Value(std::move(o));
    });
  });
}

// The table has static storage, so the span may be kept by the caller.
std::span<const CommandSpec> ModbusBinding::own_commands() { return kModbus; }

ProtocolBinding modbus_binding() { return binding_of<ModbusBinding>(); }

}  // namespace velk::app
