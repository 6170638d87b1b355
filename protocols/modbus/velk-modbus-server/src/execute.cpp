// The execute step shared by the TCP and serial servers, and the server error's texts.
#include "velk/modbus/server.hpp"

#include <type_traits>

namespace velk::modbus {

namespace {

// The largest answers the PDU can carry.
constexpr std::size_t kMaxServerIdBytes = 250;
// Counted in values, not bytes as the limit above: a queue of 31 passes the check below and one of
// 32 is refused.
constexpr std::size_t kMaxFifoValues = 31;

using Result = std::expected<ModbusResponse, ModbusException>;

// Turns a bank read into the answer type `Resp`. The bank's own exception passes through
// unchanged; a successful read must also hold exactly the number of values asked for, or it counts
// as a device failure.
template <class Resp, class V>
Result read_values(BankResult<V> r, std::size_t expected) {
  if (!r) return std::unexpected(r.error());
  // A short or long read would give an answer that contradicts the request: with a quantity of 10,
  // a bank that returns 9 values yields ServerDeviceFailure, not 9 values.
  if (r->size() != expected) return std::unexpected(ModbusException::ServerDeviceFailure);
  if constexpr (std::is_same_v<V, std::vector<bool>>) {
    return ModbusResponse{Resp{std::move(*r)}};
  } else {
    return ModbusResponse{Resp{std::move(*r)}};
  }
}

}  // namespace

// Runs one decoded request against the handle and gives back either the normal answer or the bare
// exception code. It builds no exception response itself: the serial session wraps the code with
// the function byte, or discards the result for a broadcast. `unit` is the unit the handle is
// asked for, which for a broadcast is the device's own and not 0.
std::expected<ModbusResponse, ModbusException> execute_request(const BankHandle& h, std::uint8_t unit,
                                                               const ModbusRequest& request) {
  // The lambda names its return type because its branches return both plain responses and
  // std::unexpected, and std::visit needs one type for every alternative.
  return std::visit(
      [&](const auto& q) -> Result {
        using Q = std::decay_t<decltype(q)>;
        namespace rq = request;
        namespace rs = response;
        if constexpr (std::is_same_v<Q, rq::ReadCoils>) {
          return read_values<rs::ReadCoils>(h.read_coils(unit, q.address, q.quantity), q.quantity);
        } else if constexpr (std::is_same_v<Q, rq::ReadDiscreteInputs>) {
          return read_values<rs::ReadDiscreteInputs>(h.read_discrete_inputs(unit, q.address, q.quantity), q.quantity);
        } else if constexpr (std::is_same_v<Q, rq::ReadHoldingRegisters>) {
          return read_values<rs::ReadHoldingRegisters>(h.read_holding_registers(unit, q.address, q.quantity),
                                                       q.quantity);
        } else if constexpr (std::is_same_v<Q, rq::ReadInputRegisters>) {
          return read_values<rs::ReadInputRegisters>(h.read_input_registers(unit, q.address, q.quantity), q.quantity);
        } else if constexpr (std::is_same_v<Q, rq::WriteSingleCoil>) {
          if (auto r = h.write_single_coil(unit, q.address, q.value); !r) return std::unexpected(r.error());
          // The echo is built from the request, not read back from the bank, and only once the
          // write has succeeded.
          return ModbusResponse{rs::WriteSingleCoil{q.address, q.value}};
        } else if constexpr (std::is_same_v<Q, rq::WriteSingleRegister>) {
          if (auto r = h.write_single_register(unit, q.address, q.value); !r) return std::unexpected(r.error());
          return ModbusResponse{rs::WriteSingleRegister{q.address, q.value}};
        } else if constexpr (std::is_same_v<Q, rq::WriteMultipleCoils>) {
          if (auto r = h.write_multiple_coils(unit, q.address, q.values); !r) return std::unexpected(r.error());
          // The answer carries the start address and the count, not the values: 10 coils written
          // from address 5 answer with 5 and 10.
          return ModbusResponse{rs::WriteMultipleCoils{q.address, static_cast<std::uint16_t>(q.values.size())}};
        } else if constexpr (std::is_same_v<Q, rq::WriteMultipleRegisters>) {
          if (auto r = h.write_multiple_registers(unit, q.address, q.values); !r) return std::unexpected(r.error());
          return ModbusResponse{rs::WriteMultipleRegisters{q.address, static_cast<std::uint16_t>(q.values.size())}};
        } else if constexpr (std::is_same_v<Q, rq::MaskWriteRegister>) {
          if (auto r = h.mask_write_register(unit, q.address, q.and_mask, q.or_mask); !r)
            return std::unexpected(r.error());
          // Echoes the two masks, not the register value that results from them.
          return ModbusResponse{rs::MaskWriteRegister{q.address, q.and_mask, q.or_mask}};
        } else if constexpr (std::is_same_v<Q, rq::ReadWriteMultipleRegisters>) {
          // The length check covers the read half only and runs after the handle call, so a
          // failure reported by it does not undo the write half.
          return read_values<rs::ReadWriteMultipleRegisters>(
              h.read_write_multiple_registers(unit, q.read_address, q.read_quantity, q.write_address, q.values),
              q.read_quantity);
        } else if constexpr (std::is_same_v<Q, rq::ReadExceptionStatus>) {
          // The handle is given no unit here, unlike in the register and coil calls above.
          auto r = h.read_exception_status();
          if (!r) return std::unexpected(r.error());
          return ModbusResponse{rs::ReadExceptionStatus{*r}};
        } else if constexpr (std::is_same_v<Q, rq::Diagnostics>) {
          auto r = h.diagnostics(q.sub_function, q.data);
          if (!r) return std::unexpected(r.error());
          return ModbusResponse{rs::Diagnostics{q.sub_function, *r}};
        } else if constexpr (std::is_same_v<Q, rq::GetCommEventCounter>) {
          auto r = h.get_comm_event_counter();
          if (!r) return std::unexpected(r.error());
          // The handle already returns the complete answer type, so it is moved in without a
          // wrapper.
          return ModbusResponse{std::move(*r)};
        } else if constexpr (std::is_same_v<Q, rq::GetCommEventLog>) {
          auto r = h.get_comm_event_log();
          if (!r) return std::unexpected(r.error());
          return ModbusResponse{std::move(*r)};
        } else if constexpr (std::is_same_v<Q, rq::ReportServerId>) {
          auto r = h.report_server_id(unit);
          if (!r) return std::unexpected(r.error());
          if (r->size() > kMaxServerIdBytes) return std::unexpected(ModbusException::ServerDeviceFailure);
          return ModbusResponse{rs::ReportServerId{std::move(*r)}};
        } else if constexpr (std::is_same_v<Q, rq::ReadFifoQueue>) {
          auto r = h.read_fifo_queue(q.fifo_address);
          if (!r) return std::unexpected(r.error());
          // An overlong queue is answered with IllegalDataValue, as the Modbus specification asks,
          // where the other size checks here answer ServerDeviceFailure. An empty queue passes.
          if (r->size() > kMaxFifoValues) return std::unexpected(ModbusException::IllegalDataValue);
          return ModbusResponse{rs::ReadFifoQueue{std::move(*r)}};
        } else if constexpr (std::is_same_v<Q, rq::ReadDeviceIdentification>) {
          auto r = h.read_device_identification(q.read_code, q.object_id);
          if (!r) return std::unexpected(r.error());
          return ModbusResponse{std::move(*r)};
        } else if constexpr (std::is_same_v<Q, rq::ReadFileRecord>) {
          auto r = h.read_file_record(q.sub_requests);
          if (!r) return std::unexpected(r.error());
          // Must come before the loop, which indexes the sub-requests by the position of each
          // returned group.
          if (r->size() != q.sub_requests.size()) return std::unexpected(ModbusException::ServerDeviceFailure);
          for (std::size_t i = 0; i < r->size(); ++i) {
            // One wrong group refuses the whole answer: for record lengths 2 and 3, groups of 2
            // and 2 values fail at the second.
            if ((*r)[i].size() != q.sub_requests[i].record_length)
              return std::unexpected(ModbusException::ServerDeviceFailure);
          }
          return ModbusResponse{rs::ReadFileRecord{std::move(*r)}};
        } else {
          // A request kind added without a branch of its own stops the build here instead of being
          // run as a file write.
          static_assert(std::is_same_v<Q, rq::WriteFileRecord>);
          if (auto r = h.write_file_record(q.records); !r) return std::unexpected(r.error());
          return ModbusResponse{rs::WriteFileRecord{q.records}};
        }
      },
      request.kind);
}

std::string ModbusServerError::message() const {
  // The core error is tried first; std::get then relies on the variant holding a ModbusError and
  // would throw otherwise.
  if (const auto* c = core_error()) return c->message();
  return std::get<ModbusError>(v_).message();
}

}  // namespace velk::modbus
