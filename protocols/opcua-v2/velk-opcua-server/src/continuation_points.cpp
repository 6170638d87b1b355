/*
 * Draws the bytes of a continuation point from the secure generator, or nothing if it fails.
 */
#include "velk/opcua/continuation_points.hpp"

#include "velk/security/crypto.hpp"

namespace velk::opcua {

std::optional<ContinuationBytes> random_continuation_bytes() {
  ContinuationBytes out{};
  if (!velk::security::crypto::random_bytes(out)) return std::nullopt;
  return out;
}

}  // namespace velk::opcua
