// A bounded mutation run over what a Modbus master can send: the MBAP, RTU and ASCII framings, the
// request decoder, the execution against a bank (full and with windows) and the frame records of the
// exchange. It checks properties, not only the absence of a crash:
// - a frame decodes or fails cleanly; what decodes encodes again to the same octets (ASCII: in upper
//   case), and the borrowing and owning decoders agree;
// - a request decodes or fails cleanly; a decoded one executed against a bank yields an answer or an
//   exception that fits every framing and that a master checking the answer against its request
//   accepts; an undecodable one yields the exception the servers write back;
// - the frame records of the exchange show the request as received and the answer as written, and
//   an answer framed for the records is the one written.
// Seeds are valid request PDUs of every kind; mutations flip, set, insert, delete and splice octets,
// and half of the time the byte counts, the MBAP length and the checksums are mended so that deep
// paths are reached. A failing input is reduced (octets dropped while the same property fails) and
// printed before the run aborts.
// Arguments: --seconds S (default 3), --seed N (default 502).
#include "frame_recorder.hpp"
#include "mutation.hpp"
#include "velk/modbus/frame.hpp"
#include "velk/modbus/frames.hpp"
#include "velk/modbus/pdu.hpp"
#include "velk/modbus/server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace velk::modbus;
using Bytes = std::vector<std::uint8_t>;
// The property that failed; null when every property holds.
using Fault = const char*;

// How deep the inputs went, for the summary line.
struct Depth {
  std::uint64_t frames = 0;     // decoded in their framing
  std::uint64_t requests = 0;   // decoded as requests
  std::uint64_t answered = 0;   // answered with data rather than an exception
} depth;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The device the requests run against: one bank serving every address, one with windows.
struct Device {
  BankHandle full = BankHandle::create();
  BankHandle windowed = BankHandle::create(std::make_shared<const Windows>(Windows{
      {DataArea::Coils, 0, 100, std::nullopt},
      {DataArea::Coils, 100, 50, std::uint8_t{1}},
      {DataArea::DiscreteInputs, 9990, 10, std::nullopt},
      {DataArea::HoldingRegisters, 0, 20, std::nullopt},
      {DataArea::HoldingRegisters, 20, 105, std::uint8_t{1}},
      {DataArea::HoldingRegisters, 65530, 6, std::nullopt},
      {DataArea::InputRegisters, 5, 10, std::uint8_t{2}},
  }));
  testing::FrameRecorder recorder;
};

bool known_function(std::uint8_t f) {
  constexpr std::array<std::uint8_t, 19> kKnown = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 20, 21, 22, 23, 24, 43};
  return std::find(kKnown.begin(), kKnown.end(), f) != kKnown.end();
}

// What a master that checks an answer against its own request would refuse (the answer's shape,
// its counts and its echoes); null when it accepts it.
Fault master_refuses(std::span<const std::uint8_t> q, std::span<const std::uint8_t> a) {
  if (a.empty()) return "empty answer";
  if (a[0] == (q[0] | kExceptionBit)) {
    if (a.size() != 2) return "exception answer is not 2 octets";
    if (!exception_from_code(a[1])) return "exception code outside the table";
    return nullptr;
  }
  if (a[0] != q[0]) return "answer function differs from the request's";
  const std::size_t n = a.size();
  const std::size_t count = n >= 2 ? a[1] : 0;
  switch (q[0]) {
    case 1:
    case 2: {
      const std::size_t bytes = (be16(q, 3) + 7u) / 8u;
      if (n != 2 + bytes || count != bytes) return "bit read answer byte count";
      const unsigned spare = be16(q, 3) % 8u;
      if (spare != 0 && (a[n - 1] >> spare) != 0) return "bit read answer sets bits past the quantity";
      return nullptr;
    }
    case 3:
    case 4:
      if (n != 2 + 2u * be16(q, 3) || count != 2u * be16(q, 3)) return "register read answer byte count";
      return nullptr;
    case 23:
      if (n != 2 + 2u * be16(q, 3) || count != 2u * be16(q, 3)) return "read/write answer byte count";
      return nullptr;
    case 5:
    case 6:
    case 22:
    case 21:
      if (!std::equal(q.begin(), q.end(), a.begin(), a.end())) return "answer is not the request's echo";
      return nullptr;
    case 15:
    case 16:
      if (n != 5 || !std::equal(q.begin(), q.begin() + 5, a.begin())) return "write answer echo";
      return nullptr;
    case 7:
      return n == 2 ? nullptr : "exception status answer length";
    case 8:
      if (n != 5 || be16(a, 1) != be16(q, 1)) return "diagnostics answer echo";
      if (be16(q, 1) == 0 && !std::equal(q.begin(), q.end(), a.begin(), a.end())) return "query data not echoed";
      return nullptr;
    case 11:
      if (n != 5 || (be16(a, 1) != 0 && be16(a, 1) != 0xFFFF)) return "event counter answer";
      return nullptr;
    case 12:
      if (n < 8 || count != n - 2 || count > 6 + 64) return "event log answer byte count";
      return nullptr;
    case 17:
      if (n < 2 || count != n - 2) return "server id answer byte count";
      return nullptr;
    case 24: {
      if (n < 5 || be16(a, 1) != n - 3) return "FIFO answer byte count";
      const std::size_t values = be16(a, 3);
      if (values > 31 || n != 5 + 2 * values) return "FIFO answer count";
      return nullptr;
    }
    case 43: {
      if (n < 7 || a[1] != 0x0E || a[2] != q[2]) return "device identification answer header";
      if (a[4] != 0x00 && a[4] != 0xFF) return "device identification more-follows octet";
      std::size_t at = 7;
      for (std::size_t i = 0; i < a[6]; ++i) {
        if (at + 2 > n || at + 2 + a[at + 1] > n) return "device identification object overruns the answer";
        if (q[2] == 4 && a[at] != q[3]) return "individual access answers another object";
        at += 2 + a[at + 1];
      }
      if (at != n) return "device identification answer length";
      if (q[2] == 4 && a[6] != 1) return "individual access answers not one object";
      return nullptr;
    }
    case 20: {
      if (n < 2 || count != n - 2) return "file record answer byte count";
      std::size_t at = 2;
      for (std::size_t sub = 2; sub < q.size(); sub += 7) {
        if (at + 2 > n || a[at] < 1 || a[at + 1] != 6 || at + 1 + a[at] > n) return "file record sub-answer";
        if ((a[at] - 1u) != 2u * be16(q, sub + 5)) return "file record sub-answer length";
        at += 1 + a[at];
      }
      if (at != n) return "file record answer has more sub-answers than asked";
      return nullptr;
    }
  }
  return "answer to a function the decoder does not know";
}

void append16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The registers a request writes: quantity, byte count, values.
void append_written(Bytes& b, const std::vector<std::uint16_t>& values) {
  append16(b, values.size());
  b.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (auto v : values) append16(b, v);
}

// A master's encoding of a request, written from the protocol's layouts; with the bounds of the
// request kinds checked on the way (a decoded request must lie within them).
std::pair<Bytes, Fault> encode_request(const ModbusRequest& request) {
  Bytes b{request.function_code()};
  Fault bounds = nullptr;
  auto within = [&](bool ok, Fault why) {
    if (!ok && !bounds) bounds = why;
  };
  auto range = [&](std::size_t address, std::size_t quantity) {
    within(address + quantity <= 0x10000, "decoded range passes 0xFFFF");
  };
  std::visit(
      [&]<class T>(const T& q) {
        namespace rq = request;
        if constexpr (std::is_same_v<T, rq::ReadCoils> || std::is_same_v<T, rq::ReadDiscreteInputs> ||
                      std::is_same_v<T, rq::ReadHoldingRegisters> || std::is_same_v<T, rq::ReadInputRegisters>) {
          const bool bits = std::is_same_v<T, rq::ReadCoils> || std::is_same_v<T, rq::ReadDiscreteInputs>;
          within(q.quantity >= 1 && q.quantity <= (bits ? 2000 : 125), "decoded read quantity");
          range(q.address, q.quantity);
          append16(b, q.address);
          append16(b, q.quantity);
        } else if constexpr (std::is_same_v<T, rq::WriteSingleCoil>) {
          append16(b, q.address);
          append16(b, q.value ? 0xFF00 : 0x0000);
        } else if constexpr (std::is_same_v<T, rq::WriteSingleRegister>) {
          append16(b, q.address);
          append16(b, q.value);
        } else if constexpr (std::is_same_v<T, rq::WriteMultipleCoils>) {
          within(!q.values.empty() && q.values.size() <= 1968, "decoded coil write quantity");
          range(q.address, q.values.size());
          append16(b, q.address);
          append16(b, q.values.size());
          b.push_back(static_cast<std::uint8_t>((q.values.size() + 7) / 8));
          b.resize(b.size() + (q.values.size() + 7) / 8, 0);
          for (std::size_t i = 0; i < q.values.size(); ++i) {
            if (q.values[i]) b[6 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
          }
        } else if constexpr (std::is_same_v<T, rq::WriteMultipleRegisters>) {
          within(!q.values.empty() && q.values.size() <= 123, "decoded register write quantity");
          range(q.address, q.values.size());
          append16(b, q.address);
          append_written(b, q.values);
        } else if constexpr (std::is_same_v<T, rq::MaskWriteRegister>) {
          append16(b, q.address);
          append16(b, q.and_mask);
          append16(b, q.or_mask);
        } else if constexpr (std::is_same_v<T, rq::ReadWriteMultipleRegisters>) {
          within(q.read_quantity >= 1 && q.read_quantity <= 125, "decoded read/write read quantity");
          within(!q.values.empty() && q.values.size() <= 121, "decoded read/write write quantity");
          range(q.read_address, q.read_quantity);
          range(q.write_address, q.values.size());
          append16(b, q.read_address);
          append16(b, q.read_quantity);
          append16(b, q.write_address);
          append_written(b, q.values);
        } else if constexpr (std::is_same_v<T, rq::Diagnostics>) {
          append16(b, q.sub_function);
          append16(b, q.data);
        } else if constexpr (std::is_same_v<T, rq::ReadFifoQueue>) {
          append16(b, q.fifo_address);
        } else if constexpr (std::is_same_v<T, rq::ReadDeviceIdentification>) {
          within(q.read_code >= 1 && q.read_code <= 4, "decoded read code");
          b.push_back(0x0E);
          b.push_back(q.read_code);
          b.push_back(q.object_id);
        } else if constexpr (std::is_same_v<T, rq::ReadFileRecord>) {
          within(!q.sub_requests.empty() && q.sub_requests.size() <= 35, "decoded file read count");
          std::size_t answer = 0;
          b.push_back(static_cast<std::uint8_t>(7 * q.sub_requests.size()));
          for (const auto& r : q.sub_requests) {
            within(r.file_number != 0 && r.record_length != 0 && r.record_number <= 9999 &&
                       r.record_number + r.record_length <= 10000,
                   "decoded file read range");
            answer += 2u * r.record_length + 2u;
            b.push_back(6);
            append16(b, r.file_number);
            append16(b, r.record_number);
            append16(b, r.record_length);
          }
          within(answer <= 245, "decoded file read answer passes 245 octets");
        } else if constexpr (std::is_same_v<T, rq::WriteFileRecord>) {
          within(!q.records.empty(), "decoded file write without records");
          b.push_back(0);
          for (const auto& r : q.records) {
            within(r.file_number != 0 && !r.data.empty() && r.record_number <= 9999 &&
                       r.record_number + r.data.size() <= 10000,
                   "decoded file write range");
            b.push_back(6);
            append16(b, r.file_number);
            append16(b, r.record_number);
            append16(b, r.data.size());
            for (auto v : r.data) append16(b, v);
          }
          b[1] = static_cast<std::uint8_t>(b.size() - 2);
        }
      },
      request.kind);
  return {std::move(b), bounds};
}

// A decoded request lies within its kind's bounds and encodes again to the PDU it came from (the
// coil bits past the quantity aside: they carry nothing).
Fault request_round_trip(const ModbusRequest& request, std::span<const std::uint8_t> pdu) {
  auto [again, bounds] = encode_request(request);
  if (bounds) return bounds;
  Bytes expected(pdu.begin(), pdu.end());
  if (const auto* w = std::get_if<request::WriteMultipleCoils>(&request.kind); w && w->values.size() % 8 != 0) {
    expected.back() &= static_cast<std::uint8_t>((1u << (w->values.size() % 8)) - 1);
  }
  return again == expected ? nullptr : "decoded request does not encode again to its PDU";
}

// A framing's frame for one answer, or why none.
std::optional<Bytes> frame_for(Framing framing, std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu) {
  Bytes out;
  if (!encode_frame_to(framing, transaction, unit, pdu, out)) return std::nullopt;
  return out;
}

// The answer frame decodes, in its framing, to the PDU and unit it carries.
Fault answer_frame_decodes(Framing framing, std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu,
                           const Bytes& frame) {
  switch (framing) {
    case Framing::Mbap: {
      auto back = mbap::decode_adu(frame);
      if (!back || back->pdu != pdu || back->unit_id != unit || back->transaction_id != transaction)
        return "MBAP answer frame does not decode to its answer";
      return nullptr;
    }
    case Framing::Rtu: {
      auto back = rtu::decode_adu(frame);
      if (!back || back->pdu != pdu || back->unit_id != unit) return "RTU answer frame does not decode to its answer";
      return nullptr;
    }
    case Framing::Ascii: {
      auto back = ascii::decode_adu(frame);
      if (!back || back->pdu != pdu || back->unit_id != unit) return "ASCII answer frame does not decode to its answer";
      return nullptr;
    }
  }
  return nullptr;
}

// The records of one exchange as a TCP session publishes them once its answer is written, checked
// against the frame received and the answer written; the answer framed for the records (nothing
// written) must be the bytes written.
Fault check_exchange_records(Device& d, const ExchangeFrame& frame, const ModbusResponse& answer, const Bytes& wire) {
  auto& rec = d.recorder;
  const FramePublication any(std::nullopt, rec.sink());
  rec.clear();
  any.publish_exchange(frame, answer, wire);
  if (rec.groups != std::vector<std::size_t>{2} || rec.records.size() != 2) return "exchange is not one group of two";
  const auto& q = rec.records[0];
  const auto& a = rec.records[1];
  if (!std::equal(q.raw.begin(), q.raw.end(), frame.raw.begin(), frame.raw.end()) ||
      q.direction != FrameDirection::Received || q.kind != FrameKind::Decoded || q.error || q.is_exception ||
      q.unit_id != frame.unit_id || q.function != frame.function || q.transaction_id != frame.transaction_id)
    return "request record differs from the frame received";
  if (a.raw != wire || a.direction != FrameDirection::Sent || a.kind != FrameKind::Decoded || a.error ||
      a.is_exception != answer.is_exception() || a.function != frame.function || a.unit_id != frame.unit_id)
    return "answer record differs from the answer written";
  const auto written = a;
  rec.clear();
  any.publish_answer(frame, answer);
  if (rec.records.size() != 1 || !(rec.records[0] == written)) return "answer framed for the records differs";
  // A device of one unit shows its own exchanges only.
  rec.clear();
  const FramePublication one(std::uint8_t{1}, rec.sink());
  one.publish_exchange(frame, answer, wire);
  if (rec.records.size() != (frame.unit_id == 1 ? 2u : 0u)) return "unit filter of the records";
  return nullptr;
}

Fault check_undecodable_records(Device& d, std::span<const std::uint8_t> raw, const ModbusError& e,
                                const Bytes& answer, std::uint16_t transaction, std::uint8_t unit,
                                std::uint8_t function) {
  auto& rec = d.recorder;
  rec.clear();
  // Every unit's undecodable frames are shown, also by a device of one unit.
  const FramePublication one(std::uint8_t{1}, rec.sink());
  one.publish_undecodable(raw, e.message(), answer, transaction, unit, function);
  if (rec.groups != std::vector<std::size_t>{answer.empty() ? 1u : 2u}) return "undecodable frame group";
  const auto& r = rec.records[0];
  if (!std::equal(r.raw.begin(), r.raw.end(), raw.begin(), raw.end()) || r.kind != FrameKind::Undecodable ||
      r.error != e.message() || r.direction != FrameDirection::Received || r.is_exception || r.unit_id != 0 ||
      r.function != 0 || r.transaction_id != 0)
    return "undecodable frame record";
  if (!answer.empty()) {
    const auto& a = rec.records[1];
    if (a.raw != answer || a.kind != FrameKind::Decoded || a.direction != FrameDirection::Sent || !a.is_exception ||
        a.error || a.unit_id != unit || a.function != function || a.transaction_id != transaction)
      return "exception record of an undecodable frame";
  }
  return nullptr;
}

// One PDU from a master as a server serves it: decode, execute or refuse, encode, frame, record.
Fault serve_pdu(Device& d, std::span<const std::uint8_t> raw, std::span<const std::uint8_t> pdu,
                std::uint16_t transaction, std::uint8_t unit, Framing framing, bool windowed) {
  ++depth.frames;
  auto request = ModbusRequest::decode(pdu);
  if (!request) {
    const auto& e = request.error();
    using K = ModbusError::Kind;
    if (e.kind() != K::InvalidFrame && e.kind() != K::InvalidRequest && e.kind() != K::UnsupportedFunction)
      return "request decoding fails with an error of another layer";
    if ((e.kind() == K::UnsupportedFunction) == known_function(pdu[0]))
      return "unsupported function disagrees with the function table";
    if ((e.kind() == K::InvalidFrame || e.kind() == K::InvalidRequest) && e.detail().empty())
      return "decoding error without its text";
    // The servers' answer to a PDU that does not decode.
    const auto answer = ModbusResponse::exception(
        pdu[0], e.kind() == K::UnsupportedFunction ? ModbusException::IllegalFunction : ModbusException::IllegalDataValue);
    const auto apdu = answer.encode();
    if (apdu.size() != 2 || apdu[0] != (pdu[0] | kExceptionBit)) return "exception answer to an undecodable PDU";
    auto wire = frame_for(framing, transaction, unit, apdu);
    if (!wire) return "exception answer to an undecodable PDU does not fit its framing";
    if (auto f = answer_frame_decodes(framing, transaction, unit, apdu, *wire)) return f;
    return check_undecodable_records(d, raw, e, *wire, transaction, unit, pdu[0]);
  }
  ++depth.requests;
  if (request->function_code() != pdu[0]) return "decoded request's function differs from the PDU's";
  if (auto f = request_round_trip(*request, pdu)) return f;
  const auto& bank = windowed ? d.windowed : d.full;
  auto executed = execute_request(bank, unit, *request);
  const ModbusResponse answer = executed ? std::move(*executed) : ModbusResponse::exception(pdu[0], executed.error());
  if (!executed && !exception_from_code(static_cast<std::uint8_t>(executed.error())))
    return "bank refuses with a code outside the exception table";
  if (executed) ++depth.answered;
  if (executed && answer.kind.index() != request->kind.index()) return "answer kind differs from the request kind";
  const auto apdu = answer.encode();
  if (answer.function_code() != apdu[0]) return "answer function code";
  if (auto f = master_refuses(pdu, apdu)) return f;
  // The answer must leave in whichever framing the request came, for any unit that framing carries.
  for (const Framing other : {Framing::Mbap, Framing::Rtu, Framing::Ascii}) {
    const std::uint8_t u = other == Framing::Mbap ? unit : std::min(unit, kMaxSerialUnit);
    auto wire = frame_for(other, transaction, u, apdu);
    if (!wire) return "answer to a decoded request does not fit a framing";
    if (auto f = answer_frame_decodes(other, transaction, u, apdu, *wire)) return f;
  }
  const auto wire = *frame_for(framing, transaction, unit, apdu);
  const ExchangeFrame frame{raw, transaction, unit, pdu[0], framing};
  return check_exchange_records(d, frame, answer, wire);
}

std::uint8_t upper_hex(std::uint8_t c) { return (c >= 'a' && c <= 'f') ? static_cast<std::uint8_t>(c - 32) : c; }

// The borrowing and the owning decoder of a framing agree, on a failure too.
template <class View, class Owned>
Fault decoders_agree(const std::expected<View, ModbusError>& view, const std::expected<Owned, ModbusError>& owned) {
  if (view.has_value() != owned.has_value()) return "parse and decode disagree";
  if (!view) {
    (void)view.error().message();
    return view.error() == owned.error() ? nullptr : "parse and decode fail differently";
  }
  if (!std::ranges::equal(view->pdu, owned->pdu) || view->unit_id != owned->unit_id)
    return "parse and decode give different frames";
  return nullptr;
}

// One frame in one framing: what decodes must encode again to the frame (ASCII: its hex digits in
// upper case) and is then served.
Fault exercise(Device& d, const Bytes& frame, Framing framing, bool windowed) {
  RtuAdu adu;
  std::uint16_t transaction = 0;
  Bytes again;
  Bytes expected = frame;
  switch (framing) {
    case Framing::Mbap: {
      const auto owned = mbap::decode_adu(frame);
      const auto view = mbap::parse_adu(frame);
      if (auto f = decoders_agree(view, owned)) return f;
      if (!owned) return nullptr;
      if (view->transaction_id != owned->transaction_id) return "parse and decode give different transactions";
      again = mbap::encode_adu(*owned);
      transaction = owned->transaction_id;
      adu = RtuAdu{owned->pdu, owned->unit_id};
      break;
    }
    case Framing::Rtu: {
      const auto owned = rtu::decode_adu(frame);
      if (auto f = decoders_agree(rtu::parse_adu(frame), owned)) return f;
      if (!owned) return nullptr;
      again = rtu::encode_adu(*owned);
      adu = *owned;
      break;
    }
    case Framing::Ascii: {
      const auto owned = ascii::decode_adu(frame);
      if (!owned) {
        (void)owned.error().message();
        return nullptr;
      }
      again = ascii::encode_adu(owned->unit_id, owned->pdu);
      std::transform(frame.begin(), frame.end(), expected.begin(), upper_hex);
      adu = *owned;
      break;
    }
  }
  if (adu.pdu.empty() || adu.pdu.size() > kMaxPduSize) return "decoded PDU length";
  if (framing != Framing::Mbap && adu.unit_id > kMaxSerialUnit) return "decoded serial unit";
  if (again != expected) return "frame does not encode again to its octets";
  return serve_pdu(d, frame, adu.pdu, transaction, adu.unit_id, framing, windowed);
}

// Valid request PDUs of every kind, small and at their bounds.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out = {
      {0x01, 0x00, 0x00, 0x00, 0x0A},
      {0x01, 0x00, 0x00, 0x07, 0xD0},
      {0x02, 0x27, 0x06, 0x00, 0x0A},
      {0x03, 0x00, 0x00, 0x00, 0x7D},
      {0x03, 0x00, 0x14, 0x00, 0x05},
      {0x04, 0x00, 0x05, 0x00, 0x0A},
      {0x05, 0x00, 0x03, 0xFF, 0x00},
      {0x06, 0x00, 0x01, 0x12, 0x34},
      {0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01},
      {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02},
      {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25},
      {0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF},
      {0x07},
      {0x08, 0x00, 0x00, 0xA5, 0x37},
      {0x08, 0x00, 0x01, 0x00, 0x00},
      {0x08, 0x00, 0x02, 0x00, 0x00},
      {0x08, 0x00, 0x0A, 0x00, 0x00},
      {0x0B},
      {0x0C},
      {0x11},
      {0x18, 0x00, 0x00},
      {0x2B, 0x0E, 0x01, 0x00},
      {0x2B, 0x0E, 0x04, 0x01},
      {0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08},
      {0x14, 0x0E, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x06, 0x00, 0x01, 0x00, 0x04, 0x00, 0x08},
      {0x15, 0x0D, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x0B, 0x00, 0x0C},
  };
  // At the quantity bounds: 1968 coils, 123 registers, 121 written and 125 read, a 251-octet file write.
  Bytes coils{0x0F, 0x00, 0x00, 0x07, 0xB0, 246};
  coils.resize(6 + 246, 0x5A);
  Bytes regs{0x10, 0x00, 0x00, 0x00, 123, 246};
  regs.resize(6 + 246, 0x11);
  Bytes rw{0x17, 0x00, 0x00, 0x00, 125, 0x00, 0x10, 0x00, 121, 242};
  rw.resize(10 + 242, 0x22);
  Bytes file{0x15, 251, 0x06, 0x00, 0x02, 0x00, 0x07, 0x00, 122};
  file.resize(2 + 251, 0x33);
  out.insert(out.end(), {coils, regs, rw, file});
  return out;
}

// Makes the byte counts of the PDU agree with its length, as a well-behaved master's would.
void mend_pdu(Bytes& p) {
  const std::size_t n = p.size();
  switch (n == 0 ? 0 : p[0]) {
    case 0x0F:
      if (n >= 6) {
        p[5] = static_cast<std::uint8_t>(n - 6);
        if ((be16(p, 3) + 7u) / 8u != p[5]) put16(p, 3, 8u * p[5]);
      }
      break;
    case 0x10:
      if (n >= 6) {
        p[5] = static_cast<std::uint8_t>(n - 6);
        put16(p, 3, (n - 6) / 2);
      }
      break;
    case 0x17:
      if (n >= 10) {
        p[9] = static_cast<std::uint8_t>(n - 10);
        put16(p, 7, (n - 10) / 2);
      }
      break;
    case 0x14:
    case 0x15:
      if (n >= 2) p[1] = static_cast<std::uint8_t>(n - 2);
      break;
  }
}

int hex_digit(std::uint8_t c) {
  if (!std::isxdigit(c)) return -1;
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Makes the MBAP length, the RTU CRC or the ASCII LRC agree with the rest of the frame.
void mend_frame(Bytes& f, Framing framing) {
  switch (framing) {
    case Framing::Mbap:
      if (f.size() >= 7) {
        f[2] = f[3] = 0;
        put16(f, 4, f.size() - 6);
      }
      break;
    case Framing::Rtu:
      if (f.size() >= 2) {
        const auto crc = crc16(std::span(f).first(f.size() - 2));
        f[f.size() - 2] = static_cast<std::uint8_t>(crc);
        f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
      }
      break;
    case Framing::Ascii: {
      // Only a frame of whole hex pairs between ':' and CR LF has an LRC to mend.
      const std::size_t n = f.size();
      if (n < 7 || n % 2 == 0 || f[0] != ':' || f[n - 2] != '\r' || f[n - 1] != '\n') break;
      Bytes body;
      for (std::size_t i = 1; i + 3 < n; i += 2) {
        const int hi = hex_digit(f[i]);
        const int lo = hex_digit(f[i + 1]);
        if (hi < 0 || lo < 0) return;
        body.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
      }
      body.back() = lrc(std::span(body).first(body.size() - 1));
      f.clear();
      ascii::encode_to(body[0], std::span(body).subspan(1, body.size() - 2), f);
      break;
    }
  }
}

class Fuzzer {
 public:
  explicit Fuzzer(unsigned seed) : mutator_(seed), corpus_(seeds()) {}

  std::size_t pick(std::size_t n) { return mutator_.pick(n); }
  std::uint8_t octet() { return static_cast<std::uint8_t>(pick(256)); }

  void mutate(Bytes& b, std::span<const std::uint8_t> alphabet = {}) {
    mutator_.mutate(b, corpus_, alphabet);
    if (b.size() > 300) b.resize(300);
  }

  std::uint8_t unit() {
    constexpr std::array<std::uint8_t, 6> kUnits = {1, 1, 2, 0, 247, 255};
    return pick(4) == 0 ? octet() : kUnits[pick(kUnits.size())];
  }

  // One input: a PDU from the corpus, mutated, framed in one framing, the frame perhaps mutated too.
  std::pair<Bytes, Framing> next() {
    Bytes pdu = corpus_[pick(corpus_.size())];
    if (pick(4) != 0) mutate(pdu);
    if (pick(2) == 0) mend_pdu(pdu);
    const auto framing = static_cast<Framing>(pick(3));
    const bool mend = pick(2) == 0;
    Bytes f;
    const std::uint8_t u = unit();
    switch (framing) {
      case Framing::Mbap:
        mbap::encode_to(static_cast<std::uint16_t>(pick(65536)), u, pdu, f);
        if (pick(4) == 0) mutate(f);
        if (mend) mend_frame(f, framing);
        break;
      case Framing::Rtu:
        rtu::encode_to(u, pdu, f);
        if (pick(4) == 0) mutate(f);
        if (mend) mend_frame(f, framing);
        break;
      case Framing::Ascii: {
        Bytes body{u};
        body.insert(body.end(), pdu.begin(), pdu.end());
        if (pick(4) == 0) mutate(body);
        if (body.empty()) body.push_back(u);
        ascii::encode_to(body[0], std::span(body).subspan(1), f);
        if (!mend) f[f.size() - 3] ^= static_cast<std::uint8_t>(1u << pick(3));  // a wrong LRC digit
        if (pick(4) == 0) {
          for (auto& c : f) {
            if (c >= 'A' && c <= 'F' && pick(2) == 0) c = static_cast<std::uint8_t>(c + 32);
          }
        }
        static constexpr std::uint8_t kText[] = {':', '\r', '\n', '0', '9', 'a', 'F', 'G'};
        if (pick(8) == 0) mutate(f, kText);
        break;
      }
    }
    // Requests that decode join the corpus now and then, so that later mutations start deeper.
    if (corpus_.size() < 4096 && pick(32) == 0 && ModbusRequest::decode(pdu)) corpus_.push_back(pdu);
    return {std::move(f), framing};
  }

  std::size_t corpus_size() const { return corpus_.size(); }

 private:
  velk::testing::OctetMutator mutator_;
  std::vector<Bytes> corpus_;
};

// Drops octets while the same property still fails on a fresh device.
Bytes reduce(Bytes frame, Framing framing, bool windowed, Fault fault) {
  auto fails = [&](const Bytes& b) {
    Device fresh;
    const Fault f = exercise(fresh, b, framing, windowed);
    return f != nullptr && std::strcmp(f, fault) == 0;
  };
  if (!fails(frame)) return frame;  // depends on the bank's history: shown as found
  // An octet (an ASCII digit pair) dropped as it is, or with the length and checksum mended.
  const std::size_t width = framing == Framing::Ascii ? 2 : 1;
  for (bool shrunk = true; shrunk;) {
    shrunk = false;
    for (std::size_t i = 0; i + width <= frame.size(); ++i) {
      for (const bool mend : {false, true}) {
        Bytes shorter = frame;
        shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i),
                      shorter.begin() + static_cast<std::ptrdiff_t>(i + width));
        if (mend) mend_frame(shorter, framing);
        if (fails(shorter)) {
          frame = std::move(shorter);
          shrunk = true;
          break;
        }
      }
    }
  }
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  const auto run = velk::testing::fuzz_run(argc, argv, 502);
  Fuzzer fuzzer(run.seed);
  auto device = std::make_unique<Device>();
  auto check = [&](const Bytes& frame, Framing framing, bool windowed) {
    const Fault fault = exercise(*device, frame, framing, windowed);
    if (!fault) return;
    const Bytes minimal = reduce(frame, framing, windowed, fault);
    std::fprintf(stderr, "property failed: %s\nframing %s, %s bank\ninput:   %s\nreduced: %s\n", fault,
                 std::string(to_string(framing)).c_str(), windowed ? "windowed" : "full", velk::testing::hex(frame).c_str(),
                 velk::testing::hex(minimal).c_str());
    std::abort();
  };
  for (const auto& pdu : seeds()) {
    Bytes f;
    mbap::encode_to(1, 1, pdu, f);
    check(f, Framing::Mbap, false);
  }
  const auto runs = velk::testing::for_seconds(run.seconds, [&](std::uint64_t i) {
    // A fresh bank now and then, so that the file records written do not fill it for good.
    if (i % 20000 == 19999) device = std::make_unique<Device>();
    auto [frame, framing] = fuzzer.next();
    check(frame, framing, i % 3 == 0);
  });
  std::printf("%llu inputs in %.1f s, seed %u: %llu frames decoded, %llu requests, %llu answered with data; corpus %zu\n",
              static_cast<unsigned long long>(runs), run.seconds, run.seed, static_cast<unsigned long long>(depth.frames),
              static_cast<unsigned long long>(depth.requests), static_cast<unsigned long long>(depth.answered),
              fuzzer.corpus_size());
  return 0;
}
