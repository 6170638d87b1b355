// The DL/T 645 part of the simulator runtime: the meter's address, password, items and simulated
// items, its server, its tick, and the status and item look-ups of the commands.
#include "velk/dltsim/runtime.hpp"

#include <velk/core/endpoint.hpp>
#include <velk/json/text.hpp>
#include <velk/log/log.hpp>

#include <fmt/format.h>

namespace velk::dltsim {

namespace {

using async::CancellationToken;
using async::Task;
using dltproject::DltVersion;
using dltproject::MeterDevice;

// Gives the octets the meter store is built with. An any-address meter gets 0x99 in each octet of
// its version's width, six for V2007 and four for V1997; a fixed address is parsed from its
// digits. The error is bare text, which prepare() turns into a device failure naming the meter.
std::expected<dlt645::MeterAddress, std::string> meter_address(const MeterDevice& d) {
  const bool wide = d.version == DltVersion::V2007;
  if (std::holds_alternative<dltproject::AnyAddress>(d.address)) {
    dlt645::MeterAddress a;
    for (std::size_t i = 0; i < (wide ? 6u : 4u); ++i) a.octets[i] = 0x99;
    return a;
  }
  // White space is trimmed before the digits are counted, so " 00000000001 " counts as 11 digits
  // and is refused, and the message quotes the trimmed text.
  const auto text = json::trim_white_space(std::get<dltproject::FixedAddress>(d.address).meter);
  const std::size_t digits = wide ? 12 : 8;
  if (text.size() != digits) {
    return std::unexpected(
        fmt::format("{} meter address must be {} digits, got '{}'", dltproject::version_text(d.version), digits, text));
  }
  // parse() is not told the meter's version, so the length check above is what ties the number of
  // digits to it.
  auto a = dlt645::MeterAddress::parse(text);
  if (!a) return std::unexpected(a.error().message());
  return *a;
}

// Returns -1 for a character that is no hex digit. Callers that shift the result must rule that
// out first, as meter_password does.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Has three outcomes: an error text, an empty optional when the password is empty or only white
// space, or the four octets.
std::expected<std::optional<std::array<std::uint8_t, 4>>, std::string> meter_password(const MeterDevice& d) {
  const auto text = json::trim_white_space(d.password);
  if (text.empty()) return std::nullopt;
  // An odd length counts as "not hex", so "1234567" gets that message although each character is a
  // hex digit. "123456" passes this test and fails the next one, reported as 3 bytes.
  bool hex = text.size() % 2 == 0;
  for (char c : text) hex = hex && hex_value(c) >= 0;
  if (!hex) return std::unexpected(fmt::format("'{}' is not a hex string", text));
  if (text.size() != 8) {
    return std::unexpected(fmt::format("device password must be 4 bytes (8 hex digits), got {}", text.size() / 2));
  }
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // Octets keep the order of the text: "12345678" becomes 0x12, 0x34, 0x56, 0x78. The checks
    // above guarantee eight hex digits, so neither index nor nibble can be out of range.
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return out;
}

// Builds everything a start needs before a server is opened. The first failing step returns its
// text, and the entry is handed out only when complete, so no caller sees a half-filled one.
std::expected<std::shared_ptr<MeterEntry>, std::string> build_entry(const MeterDevice& d) {
  auto address = meter_address(d);
  if (!address) return std::unexpected(address.error());
  auto password = meter_password(d);
  if (!password) return std::unexpected(password.error());
  std::vector<dlt645::ItemDef> defs;
  defs.reserve(d.items.size());
  for (const auto& item : d.items) defs.push_back(item.def());
  // The table takes all items, simulated or not. A configured value that its format cannot hold is
  // refused here: 1000000 for 02010100 fails the start.
  auto table = dlt645::ItemTable::build(defs);
  if (!table) return std::unexpected(table.error());
  auto entry = std::make_shared<MeterEntry>();
  entry->store = std::make_shared<dlt645::MeterStore>(std::move(*table), *address, *password,
                                                      std::holds_alternative<dltproject::AnyAddress>(d.address));
  for (const auto& item : d.items) {
    if (!item.simulation) continue;
    // Curves are checked here as well because create_unchecked() does not validate the project.
    if (auto ok = dltproject::check_simulation(*item.simulation); !ok) return std::unexpected(ok.error());
    auto di = dlt645::DataIdentifier::parse(item.di);
    if (!di) return std::unexpected(di.error().message());
    entry->simulated.emplace_back(*di, *item.simulation, item.value);
  }
  return entry;
}

dlt645::Dlt645ServerConfig server_config(const MeterDevice& d, const dlt645::MeterStore& store,
                                         core::FrameSink<dlt645::MeterFrameRecord> sink) {
  dlt645::Dlt645ServerConfig c;
  c.frame_timeout = std::chrono::milliseconds(500);
  c.frame_sink = std::move(sink);
  // A meter that answers any address leaves the config's address unset; the 0x99 octets then exist
  // only in the store.
  if (!store.answer_any()) c.address = store.address();
  const bool wide = d.version == DltVersion::V2007;
  c.version = wide ? dlt645::AddressWidth::V2007 : dlt645::AddressWidth::V1997;
  // V2007 requests carry four password and four operator code octets; for V1997 both lengths are
  // 0.
  c.password_len = wide ? 4 : 0;
  c.op_code_len = wide ? 4 : 0;
  return c;
}

}  // namespace

namespace runtime_tasks {

// Holds the simulated items' lock for the whole pass and takes the item table inside it, which is
// the documented lock order. A meter without simulated items returns before its table is touched.
std::optional<std::uint64_t> tick_pass(MeterEntry& meter, std::uint64_t t) {
  std::lock_guard simulated(meter.simulated_lock);
  if (meter.simulated.empty()) return std::nullopt;
  return meter.store->with_items_mut([&](dlt645::ItemTable& table) {
    for (auto& item : meter.simulated) {
      // The items are taken by reference, so whatever next() changes in one lasts until the
      // following pass.
      const double v = item.next(t);
      // A value the format cannot hold leaves the octets as they are.
      (void)table.write_value(item.di, v);
    }
    // Read inside the same table access as the writes, so the revision belongs to this pass and
    // includes no later change.
    return table.revision();
  });
}

}  // namespace runtime_tasks

// A project error's text is already complete and goes out as it is; the other two kinds get their
// prefix here.
std::string DltsimError::message() const {
  switch (kind_) {
    case Kind::Project:
      return text_;
    case Kind::Operation:
      return fmt::format("invalid DL/T 645 simulation runtime operation: {}", text_);
    case Kind::DeviceFailed:
      return fmt::format("device '{}' failed: {}", id_, text_);
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return text_;
}

// ---- the DL/T 645 part ----

std::expected<std::shared_ptr<MeterEntry>, DltsimError> DltTraits::prepare(const Device& d) {
  auto entry = build_entry(d.meter);
  if (!entry) return std::unexpected(DltsimError::device_failed(d.meter.id, std::move(entry.error())));
  return std::move(*entry);
}

// A coroutine that keeps references: device and entry must outlive each co_await in it. Failures
// of the endpoint, the bind and the serial line all come back as device failures under the meter's
// id.
Task<std::expected<dlt645::Dlt645Server, DltsimError>> DltTraits::open(const Device& device, MeterEntry& entry,
                                                                       core::FrameSink<FrameRecord> frames) {
  const MeterDevice& d = device.meter;
  auto config = server_config(d, *entry.store, std::move(frames));
  // Only a starting value, as both branches below assign the result of their own open.
  std::expected<dlt645::Dlt645Server, dlt645::Dlt645ServerError> server =
      std::unexpected(dlt645::Dlt645ServerError::peer_closed());
  if (const auto* tcp = std::get_if<dltproject::TcpConnection>(&d.connection)) {
    // Listens on all IPv4 interfaces. Port 0 leaves the choice to the system.
    auto endpoint = core::Endpoint::parse(fmt::format("tcp://0.0.0.0:{}", tcp->port));
    if (!endpoint) co_return std::unexpected(DltsimError::device_failed(d.id, endpoint.error().message()));
    server = co_await dlt645::Dlt645Server::bind_tcp(*endpoint, config, entry.store);
  } else {
    server = co_await dlt645::Dlt645Server::open_serial(std::get<dltproject::SerialConnection>(d.connection).uri,
                                                        config, entry.store);
  }
  if (!server) co_return std::unexpected(DltsimError::device_failed(d.id, server.error().message()));
  // Read back after the bind, because a configured port 0 gets its real number only then. On
  // serial the field stays 0, which local_port() reports as no port.
  if (server->is_tcp()) entry.port = server->local_port().value_or(0);
  co_return std::move(*server);
}

// Takes the server by value, so the coroutine owns it until the run ends. None means it ended
// without an error; otherwise the result is the error's text.
Task<std::optional<std::string>> DltTraits::run(Server server, CancellationToken token) {
  auto r = co_await server.run(std::move(token));
  if (!r) co_return r.error().message();
  co_return std::nullopt;
}

// Publishes only a link that failed by itself. A requested stop, or an end without an error,
// returns silently.
void DltTraits::ended(const Device& d, const MeterEntry&, sim::EndedBy by, const std::string* error,
                      const sim::Outlets<DltTraits>& outlets) {
  if (by == sim::EndedBy::Stop || !error) return;
  log::warn_fields(kLogTarget, "DL/T 645 simulated link stopped",
                   {log::Field{"device_id", d.meter.id}, log::Field{"error", *error}});
  auto state = outlets.state;
  // A faulted event leaves the id list empty and carries one id with the error, whereas started
  // and stopped events fill the list.
  state.send(DltStateEvent{DltStateEvent::Kind::Faulted, {}, d.meter.id, *error});
}

void DltTraits::describe(const Device& d, FrameRecord&& record, FrameEvent& event) {
  // Moved out in a statement of its own: the next call also moves the record, and the order in
  // which arguments are evaluated is unspecified.
  auto error = std::move(record.error);
  event = frame_event(d.meter.id, d.meter.version, std::move(record), std::move(error));
}

std::optional<std::uint64_t> DltTraits::tick(MeterEntry& entry, std::uint64_t t_ms) {
  return runtime_tasks::tick_pass(entry, t_ms);
}

// ---- the runtime ----

std::expected<std::shared_ptr<DltsimRuntime>, DltsimError> DltsimRuntime::create(dltproject::DltsimProject project) {
  // Validation comes before the device count, so a project that fails both reports the validation
  // error.
  if (auto ok = project.validate(); !ok) {
    return std::unexpected(DltsimError::project(dltproject::DltProjectError::invalid(std::move(ok.error()))));
  }
  if (project.devices.size() != 1) {
    return std::unexpected(DltsimError::operation(
        fmt::format("a runtime serves one meter; the project holds {}", project.devices.size())));
  }
  return create_unchecked(std::move(project));
}

std::shared_ptr<DltsimRuntime> DltsimRuntime::create_unchecked(dltproject::DltsimProject project) {
  const std::chrono::milliseconds tick = sim::tick_period(project.tick_interval_ms);
  // The project must hold at least one device, since at(0) throws on an empty list. Further
  // devices are ignored.
  return std::make_shared<DltsimRuntime>(DltTraits::Device{std::move(project.devices.at(0)), std::move(project.name)},
                                         tick);
}

Task<DltsimStatus> DltsimRuntime::status() const {
  // A meter whose line went away is still started (a start command starts it afresh) but no
  // longer serves anyone.
  const bool started = is_serving();
  // The serving state is read once, so the running flag, the active count and the client count of
  // one status agree with each other.
  DltsimStatus s;
  s.project_name = device().project_name;
  s.configured = 1;
  s.active = started ? 1 : 0;
  s.meters.push_back(MeterStatus{meter().id, started, started ? clients() : 0});
  co_return s;
}

// A meter that is not live and an id that does not match give the same "unknown device" error. The
// returned pointer shares ownership, so the store outlives a stop for as long as the caller keeps
// it.
std::expected<std::shared_ptr<dlt645::MeterStore>, DltsimError> DltsimRuntime::device(std::string_view id) const {
  auto entry = live();
  if (!entry || id != meter().id)
    return std::unexpected(DltsimError::operation(fmt::format("unknown device '{}'", id)));
  return entry->store;
}

std::expected<dlt645::DataIdentifier, DltsimError> DltsimRuntime::parse_di(std::string_view text) {
  auto di = dlt645::DataIdentifier::parse(text);
  if (!di) return std::unexpected(DltsimError::operation(di.error().message()));
  return *di;
}

// The id is passed on unchecked, so the caller has to give the meter's own.
void DltsimRuntime::publish_data_changed(std::string device_id) {
  auto data = outlets().data;
  data.send(DltDataEvent{std::move(device_id)});
}

// None when the meter is not live, when the id is another's, or when it runs on a serial line.
std::optional<std::uint16_t> DltsimRuntime::local_port(std::string_view id) const {
  auto entry = live();
  if (!entry || id != meter().id || entry->port == 0) return std::nullopt;
  return entry->port;
}

}  // namespace velk::dltsim
