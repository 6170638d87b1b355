// Pairing material of secured simulated servers: per device, a server key pair with its
// self-signed certificate and a key pair with certificate for the one client that pairs with it,
// kept in <data dir>/<application>/pki/<device id>/ as five files:
//   server_cert.der, server_key.der, client_cert.der, client_key.der (DER; keys PKCS#8), meta.json.
// The directory is 0700 and every file 0600. A generation writes the five files into a temporary
// directory beside them and renames them into place, meta.json last. Load, generate and reset of
// one device are serialised by a per-device lock (within this process).
//
// Material is made anew only when it is absent or does not check out (parse, validity, key match,
// application URI, thumbprints in meta.json); an I/O error other than "not found" is reported,
// never answered by regenerating, so a transient fault cannot silently unpair a client.
//
// Every operation is blocking (file I/O, RSA key generation): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::opcuasim {

// The record of meta.json; keys in this order: serverSha1, clientSha1, createdAtUnixS, generation.
struct OpcuaPkiMeta {
  std::string server_sha1;  // 40 upper-case hexadecimal digits
  std::string client_sha1;
  std::int64_t created_at_unix_s = 0;
  std::uint32_t generation = 0;
  bool operator==(const OpcuaPkiMeta&) const = default;

  // Two-space pretty JSON, no final line feed.
  std::string to_json() const;
  // One object (or array of the four values) with all four members; none for anything else.
  static std::optional<OpcuaPkiMeta> from_json(std::string_view text);
};

// The material a server is built from. The client's private key stays on disk (exported only).
struct OpcuaPkiMaterial {
  std::vector<std::uint8_t> server_cert;
  std::vector<std::uint8_t> server_key;  // PKCS#8
  std::vector<std::uint8_t> client_cert;
  OpcuaPkiMeta meta;
  bool operator==(const OpcuaPkiMaterial&) const = default;
};

// The answer of the info and reset commands.
struct OpcuaPkiInfo {
  bool generated = false;
  OpcuaPkiMeta meta;  // empty texts and zeros when not generated

  static OpcuaPkiInfo of(const OpcuaPkiMaterial& m) { return {true, m.meta}; }
  // Compact: {"generated":true,"serverSha1":"..","clientSha1":"..","createdAtUnixS":1,"generation":1}
  std::string to_json() const;
};

inline constexpr std::string_view kPkiServerCert = "server_cert.der";
inline constexpr std::string_view kPkiServerKey = "server_key.der";
inline constexpr std::string_view kPkiClientCert = "client_cert.der";
inline constexpr std::string_view kPkiClientKey = "client_key.der";
inline constexpr std::string_view kPkiMeta = "meta.json";

// "urn:velk:braskone:opcua-sim:{id}:server": the common name of the server's certificate (its
// subjectAltName holds the application URI the server advertises).
std::string pki_server_name(std::string_view device_id);
// "urn:velk:braskone:opcua-sim:{id}:client": the application URI of the pairing client.
std::string pki_client_uri(std::string_view device_id);

// All pairing material under one root directory (one directory per device id).
class OpcuaPkiStore {
 public:
  explicit OpcuaPkiStore(std::filesystem::path root) : root_(std::move(root)) {}

  // "$XDG_DATA_HOME/{app_id}/pki" (an absolute XDG_DATA_HOME only), else
  // "$HOME/.local/share/{app_id}/pki", else the account's home directory;
  // "app data dir: unknown path" without any.
  static std::expected<OpcuaPkiStore, std::string> for_application(std::string_view app_id);

  const std::filesystem::path& root() const { return root_; }
  // The device's directory; "invalid device id for PKI directory: '{}'" for an id that could name
  // anything but one child directory. Creates nothing.
  std::expected<std::filesystem::path, std::string> dir(std::string_view device_id) const;

  // The stored material when complete and consistent with `server_uri` (the URI the server
  // advertises, carried in its certificate); none when absent or invalid; an error text on an
  // I/O failure.
  std::expected<std::optional<OpcuaPkiMaterial>, std::string> load(std::string_view device_id,
                                                                   std::string_view server_uri) const;
  // New material with the next generation number, whatever is stored.
  std::expected<OpcuaPkiMaterial, std::string> generate(std::string_view device_id, std::string_view server_uri) const;
  // What a device start uses: the stored material, or new material when there is none valid.
  std::expected<OpcuaPkiMaterial, std::string> obtain(std::string_view device_id, std::string_view server_uri) const;

  // opcua_pki_info: never generates.
  std::expected<OpcuaPkiInfo, std::string> info(std::string_view device_id, std::string_view server_uri) const;
  // opcua_pki_reset: always generates.
  std::expected<OpcuaPkiInfo, std::string> reset(std::string_view device_id, std::string_view server_uri) const;
  // opcua_pki_read: the stored bytes of "serverCert", "clientCert" or "clientKey" (never the
  // server's key): "unknown pki material '{}'", "pairing not generated yet".
  std::expected<std::vector<std::uint8_t>, std::string> read(std::string_view device_id, std::string_view which) const;

  // generation + 1 from meta.json (wrapping), 1 when it is absent or does not parse.
  std::expected<std::uint32_t, std::string> next_generation(const std::filesystem::path& dir) const;

 private:
  std::filesystem::path root_;
};

struct OpcuaSimDevice;
struct OpcuaSimProject;

// The material a device start hands to the server build: none for a device whose policy is empty
// or "none" (its directory is not touched), else the stored or new material for the URI the
// device's server advertises.
std::expected<std::optional<OpcuaPkiMaterial>, std::string> pairing_for_start(const OpcuaPkiStore& store,
                                                                              const OpcuaSimDevice& device);
// The server URI the pairing commands check material against: the device's application URI, or
// the default one for an id the project does not hold.
std::string pairing_server_uri(const OpcuaSimProject& project, std::string_view device_id);

// The bytes as a JSON array of numbers without blanks: [48,130,...].
std::string bytes_json(const std::vector<std::uint8_t>& bytes);

}  // namespace velk::opcuasim
