// The records a running DL/T 645 simulator publishes for the interface, their JSON form, the value
// curves of simulated items and the rate rule of the frame forwarder. Pure: no tasks, no I/O.
#pragma once

#include <velk/dlt645/frame.hpp>
#include <velk/dltproject/project.hpp>
#include <velk/sim/clients_event.hpp>
#include <velk/sim/frame_window.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::dltsim {

struct DltStateEvent {
  enum class Kind : std::uint8_t { Started, Stopped, Faulted };
  Kind kind = Kind::Started;
  std::vector<std::string> device_ids;  // Started, Stopped
  std::string device_id;                // Faulted
  std::string message;                  // Faulted
  friend bool operator==(const DltStateEvent&, const DltStateEvent&) = default;
};

enum class Direction : std::uint8_t { Recv, Send };

struct DltFrameEvent {
  std::string device_id;
  Direction direction = Direction::Recv;
  std::string meter;  // empty when the octets do not decode
  dltproject::DltVersion version = dltproject::DltVersion::V2007;
  std::uint8_t control = 0;
  std::optional<std::string> di;
  std::vector<std::uint8_t> raw;
  std::optional<std::string> error;
  std::int64_t ts_ms = 0;
  friend bool operator==(const DltFrameEvent&, const DltFrameEvent&) = default;
};

struct DltDataEvent {
  std::string device_id;
  friend bool operator==(const DltDataEvent&, const DltDataEvent&) = default;
};

// The client-count record is every simulator's with plain client counts (velk-sim's).
using ClientsEvent = sim::ClientsEvent;
using sim::to_json;

// Compact JSON, members in declaration order: the frame record in camel case ("deviceId", "tsMs"),
// the others in snake case ("device_ids", "device_id"); absent di and error are written as null.
std::string to_json(const DltStateEvent& e);
std::string to_json(const DltFrameEvent& e);
std::string to_json(const DltDataEvent& e);

// The frame event of one record of a meter's frame sink: decoded in the meter's own address form;
// octets that do not decode show meter "", control 0 and di null.
DltFrameEvent frame_event(const std::string& device_id, dltproject::DltVersion version, dlt645::MeterFrameRecord record,
                          std::optional<std::string> error);

// The window that limits error-carrying frame records is every simulator's.
using FrameWindow = sim::FrameWindow;

// One simulated item's curve with the state it keeps from tick to tick.
struct SimulatedItem {
  dlt645::DataIdentifier di;
  dltproject::DltSimulation simulation;
  std::uint64_t generator = 0;
  double last = 0;

  static constexpr std::uint64_t kDefaultSeed = sim::kDefaultSeed;
  SimulatedItem(dlt645::DataIdentifier id, dltproject::DltSimulation curve, double initial);
  // The value at t milliseconds after the tick task began; advances random generators once.
  double next(std::uint64_t t_ms);
};

}  // namespace velk::dltsim
