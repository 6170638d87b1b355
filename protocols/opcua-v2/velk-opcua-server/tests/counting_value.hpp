#pragma once

// A value that steps by one at every read, so that every sample is a change: what the tests and
// the benchmark of the subscription engine sample.

#include "velk/opcua/address_space.hpp"
#include "velk/opcua/status_codes.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace velk::opcua::testing {

class CountingValue final : public ValueBinding {
 public:
  std::string debug() const override { return "counting"; }
  std::expected<DataValue, StatusCode> read() override {
    DataValue v{Variant(ScalarValue(static_cast<double>(++reads_)))};
    v.source_timestamp = DateTime::now();
    return v;
  }
  StatusCode write(const DataValue&) override { return codes::kBadNotWritable; }

 private:
  std::atomic<std::uint64_t> reads_{0};
};

}  // namespace velk::opcua::testing
