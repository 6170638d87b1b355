// Pairing material on disk: directory layout, atomic generation, checked loading.
#include "velk/opcuasim/pki.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "velk/core/error.hpp"
#include "velk/json/map.hpp"
#include "velk/log/log.hpp"
#include "velk/opcuasim/project.hpp"
#include "velk/security/certificate.hpp"
#include "velk/security/pki.hpp"

namespace velk::opcuasim {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

}  // namespace velk::opcuasim

namespace velk::json {
// All four members are required, so a meta.json lacking one of them fails to parse. load_locked
// then treats the pairing as not present, and next_generation_of starts the count again at 1.
template <>
struct Codec<velk::opcuasim::OpcuaPkiMeta> {
  static Result<void> read(const Value& v, velk::opcuasim::OpcuaPkiMeta& m) {
    return Fields("OpcuaPkiMeta")
        .required("serverSha1", m.server_sha1)
        .required("clientSha1", m.client_sha1)
        .required("createdAtUnixS", m.created_at_unix_s)
        .required("generation", m.generation)
        .read(v);
  }
  static void write(Writer& w, const velk::opcuasim::OpcuaPkiMeta& m) {
    w.begin_object();
    put_field(w, "serverSha1", m.server_sha1);
    put_field(w, "clientSha1", m.client_sha1);
    put_field(w, "createdAtUnixS", m.created_at_unix_s);
    put_field(w, "generation", m.generation);
    w.end_object();
  }
};
}  // namespace velk::json

namespace velk::opcuasim {

namespace {

constexpr std::string_view kLogTarget = "brask_one_app";
// Serves both as the mode for mkdir and as the exact value make_private_dir compares an existing
// directory against.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// generate_locked names its work directories with this prefix and remove_stale_temps deletes
// whatever starts with it, so no lasting file in a device directory may begin this way.
constexpr std::string_view kTempPrefix = ".tmp-";

std::string os_text(int err) { return core::IoError::from_os(err).message(); }

// One lock per device directory, for the life of the process.
std::mutex& device_lock(const fs::path& dir) {
  // The registry has its own mutex, held only while the slot is looked up. Entries are never
  // erased and each mutex sits behind a unique_ptr, so the returned reference stays valid after
  // that lock is released. The key is the path text, so callers share a lock only if they spell
  // the directory the same way.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard g(registry_mutex);
  auto& slot = registry[dir.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The whole file; none when it does not exist; errno otherwise.
std::expected<std::optional<Bytes>, int> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an ordinary answer here, since it means no pairing was made yet. Other
    // errors must stay distinct, because obtain regenerates on "none" but stops on an error.
    if (errno == ENOENT) return std::optional<Bytes>{};
    return std::unexpected(errno);
  }
  Bytes out;
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; nothing is lost, so the call is
      // simply repeated.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(out));
}

// A new 0600 file holding `data`, flushed to disk. Answers errno.
int write_new_file(const fs::path& path, std::span<const std::uint8_t> data) {
  // O_EXCL makes the call fail with EEXIST instead of writing into a file that is already there.
  // The mode is given at creation, so a key is never on disk with wider permissions, even briefly.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno;
  std::size_t done = 0;
  // write may accept only part of the data, so the loop resumes at `done`. With 1000 bytes and a
  // first write of 600, the second call passes the remaining 400. Empty data skips the loop and
  // leaves an empty file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // The flush has to succeed before the caller renames the file into place; otherwise a crash
  // could leave the final name pointing at incomplete content.
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Flushes the directory entries, so that the renames themselves survive a crash. This is best
// effort: by then the files are in place, and a failure is not reported.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The directory and its missing parents, each made 0700; an existing device directory is
// narrowed to 0700 as well, since it holds private keys.
std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path partial;
  // Builds the path one component at a time: "/a/b" tries "/", "/a" and "/a/b". EEXIST is expected
  // for the parts already there, and their modes are left alone.
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirMode) != 0 && errno != EEXIST) return std::unexpected(os_text(errno));
  }
  // mkdir also answers EEXIST when the name belongs to a regular file, so the final path is
  // checked to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_text(ENOTDIR));
  // The mask includes the setuid, setgid and sticky bits, so both 0755 and 02700 differ from 0700
  // and lead to a chmod. A directory that already matches is not touched.
  if ((st.st_mode & 07777) != kDirMode && ::chmod(dir.c_str(), kDirMode) != 0) return std::unexpected(os_text(errno));
  return {};
}

// Leftovers of generations interrupted by a crash.
void remove_stale_temps(const fs::path& dir) {
  std::error_code ec;
  // The error code overload makes a directory that cannot be opened behave as an empty one. Failed
  // removals are ignored too, as a leftover does not stop a new generation.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(kTempPrefix)) fs::remove_all(entry.path(), ec);
  }
}

// Seconds since the Unix epoch, with a clock set before 1970 reported as 0 instead of a negative
// number.
std::int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The key pair checks plus the application URI the pair is meant for.
bool pair_ok(const Bytes& cert, const Bytes& key, std::string_view uri) {
  if (!security::pki::load_key_pair(cert, key)) return false;
  return security::certificate::check_application_uri(cert, uri).has_value();
}

// A certificate whose thumbprint cannot be computed counts as a mismatch, so it makes the stored
// set invalid and does not surface as an error.
bool thumbprint_is(const Bytes& cert, const std::string& expected) {
  auto t = security::certificate::thumbprint_hex(cert);
  return t && *t == expected;
}

// Reading the stored files. Absent or invalid material: none; an I/O failure: its text.
std::expected<std::optional<OpcuaPkiMaterial>, std::string> load_locked(const fs::path& dir, std::string_view device_id,
                                                                        std::string_view server_uri) {
  // The index in `names` is the index in `files`: 0 and 1 are the server's certificate and key, 2
  // and 3 the client's, 4 the metadata. The checks below rely on these positions, so the order
  // must not change on its own.
  std::array<Bytes, 5> files;
  constexpr std::array<std::string_view, 5> names{kPkiServerCert, kPkiServerKey, kPkiClientCert, kPkiClientKey,
                                                  kPkiMeta};
  bool absent = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto r = read_file(dir / names[i]);
    if (!r) return std::unexpected(fmt::format("read {}: {}", names[i], os_text(r.error())));
    if (!*r) {
      // The loop goes on after a missing file so that a read error on a later one is still
      // reported. If it stopped here, obtain could replace files that exist but could not be read.
      absent = true;
      continue;
    }
    files[i] = std::move(**r);
  }
  if (absent) return std::optional<OpcuaPkiMaterial>{};
  const std::string_view meta_text(reinterpret_cast<const char*>(files[4].data()), files[4].size());
  auto meta = OpcuaPkiMeta::from_json(meta_text);
  if (!meta) return std::optional<OpcuaPkiMaterial>{};
  // The URI is part of validity. If a device's application URI changes, its stored server
  // certificate no longer matches, the load yields none, and obtain creates a new pairing.
  if (!pair_ok(files[0], files[1], server_uri) || !pair_ok(files[2], files[3], pki_client_uri(device_id)))
    return std::optional<OpcuaPkiMaterial>{};
  // Ties the certificates to this meta.json. Each pair can be sound by itself and still come from
  // a different generation, which only the recorded thumbprints reveal.
  if (!thumbprint_is(files[0], meta->server_sha1) || !thumbprint_is(files[2], meta->client_sha1))
    return std::optional<OpcuaPkiMaterial>{};
  // The client key was needed for the pair check but is not part of the returned material; it is
  // fetched separately through OpcuaPkiStore::read.
  return std::optional<OpcuaPkiMaterial>(
      OpcuaPkiMaterial{std::move(files[0]), std::move(files[1]), std::move(files[2]), std::move(*meta)});
}

// Looks at meta.json alone, so the count continues even when the certificates are damaged: a
// stored generation of 4 gives 5. Missing or unparsable metadata gives 1, while a read failure is
// an error. The caller holds the device lock.
std::expected<std::uint32_t, std::string> next_generation_of(const fs::path& dir) {
  auto r = read_file(dir / kPkiMeta);
  if (!r) return std::unexpected(fmt::format("read {}: {}", kPkiMeta, os_text(r.error())));
  if (!*r) return 1u;
  const std::string_view text(reinterpret_cast<const char*>((*r)->data()), (*r)->size());
  auto meta = OpcuaPkiMeta::from_json(text);
  if (!meta) return 1u;
  return static_cast<std::uint32_t>(meta->generation + 1u);
}

// Writes a complete set into a temporary directory, then renames the files one by one over the
// current ones. The caller must hold the device lock, since stale temporary directories are swept
// here and the renames must not mix with another thread's. Up to the first rename, a failure
// leaves an existing pairing in place.
std::expected<OpcuaPkiMaterial, std::string> generate_locked(const fs::path& dir, std::string_view device_id,
                                                             std::string_view server_uri, std::uint32_t generation) {
  if (auto r = make_private_dir(dir); !r) return std::unexpected("create pki dir: " + r.error());
  remove_stale_temps(dir);

  // The server's certificate carries the URI its endpoints advertise (clients match the two) and
  // is named for the device's server.
  auto server = security::pki::generate(server_uri, {}, pki_server_name(device_id));
  if (!server) return std::unexpected(server.error().message());
  auto client = security::pki::generate(pki_client_uri(device_id));
  if (!client) return std::unexpected(client.error().message());
  auto server_sha1 = security::certificate::thumbprint_hex(server->cert_der);
  if (!server_sha1) return std::unexpected(server_sha1.error().message());
  auto client_sha1 = security::certificate::thumbprint_hex(client->cert_der);
  if (!client_sha1) return std::unexpected(client_sha1.error().message());
  OpcuaPkiMeta meta{*server_sha1, *client_sha1, unix_now(), generation};
  const std::string meta_text = meta.to_json();

  // Atomic because generations for different devices run under different locks yet share this
  // counter. Process 4242 gets ".tmp-4242-0", then ".tmp-4242-1".
  static std::atomic<std::uint64_t> counter{0};
  // The work directory lies inside the device directory so that both are on the same file system;
  // rename cannot move a file across file systems.
  const fs::path temp = dir / fmt::format("{}{}-{}", kTempPrefix, ::getpid(), counter.fetch_add(1));
  if (::mkdir(temp.c_str(), kDirMode) != 0) return std::unexpected("create pki dir: " + os_text(errno));
  auto cleanup = [&temp] {
    std::error_code ec;
    fs::remove_all(temp, ec);
  };

  // The spans point into `server`, `client` and `meta_text` without copying, so those must not be
  // moved from or changed until the files are written. The order here is also the rename order,
  // which is why the metadata entry stands last.
  const std::array<std::pair<std::string_view, std::span<const std::uint8_t>>, 5> files{{
      {kPkiServerCert, server->cert_der},
      {kPkiServerKey, server->key_der},
      {kPkiClientCert, client->cert_der},
      {kPkiClientKey, client->key_der},
      {kPkiMeta, {reinterpret_cast<const std::uint8_t*>(meta_text.data()), meta_text.size()}},
  }};
  auto failure = [](std::string_view name, int err) {
    return name == kPkiMeta ? fmt::format("write meta: {}", os_text(err))
                            : fmt::format("write {}: {}", name, os_text(err));
  };
  for (const auto& [name, data] : files) {
    if (int err = write_new_file(temp / name, data); err != 0) {
      cleanup();
      return std::unexpected(failure(name, err));
    }
  }
  // meta.json goes last: until it names the new thumbprints, a half-renamed set does not load.
  for (const auto& [name, data] : files) {
    // rename replaces an existing file atomically, so a reader sees the old or the new content,
    // never a mixture. If it fails partway, say at the client certificate, the old meta.json no
    // longer matches the new server certificate, and the next obtain generates again.
    if (::rename((temp / name).c_str(), (dir / name).c_str()) != 0) {
      const int err = errno;
      cleanup();
      return std::unexpected(failure(name, err));
    }
  }
  sync_dir(dir);
  // The files have been moved out by now, so this only removes the empty work directory.
  cleanup();

  log::warn_fields(kLogTarget, "opcua pki generated/regenerated (pairing material invalidated)",
                   {{"device_id", std::string(device_id)},
                    {"generation", generation},
                    {"server_sha1", meta.server_sha1},
                    {"client_sha1", meta.client_sha1}});
  return OpcuaPkiMaterial{std::move(server->cert_der), std::move(server->key_der), std::move(client->cert_der),
                          std::move(meta)};
}

}  // namespace

std::string OpcuaPkiMeta::to_json() const { return json::to_pretty_text(*this); }

// The parse error is dropped on purpose: both callers in this namespace treat unreadable metadata
// the same way, whatever the reason.
std::optional<OpcuaPkiMeta> OpcuaPkiMeta::from_json(std::string_view text) {
  auto r = json::from_text<OpcuaPkiMeta>(text, json::Positions::Omit);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Puts `generated` beside the metadata fields in one flat object instead of nesting the metadata.
std::string OpcuaPkiInfo::to_json() const {
  json::Writer w;
  w.begin_object();
  json::put_field(w, "generated", generated);
  json::put_field(w, "serverSha1", meta.server_sha1);
  json::put_field(w, "clientSha1", meta.client_sha1);
  json::put_field(w, "createdAtUnixS", meta.created_at_unix_s);
  json::put_field(w, "generation", meta.generation);
  w.end_object();
  return w.take();
}

// A name passed along when the server certificate is generated, not its application URI. For
// "plc1" it is "urn:velk:braskone:opcua-sim:plc1:server".
std::string pki_server_name(std::string_view device_id) {
  return fmt::format("urn:velk:braskone:opcua-sim:{}:server", device_id);
}

// Used both to generate the client certificate and to check it on load, so changing the format
// invalidates every stored pairing.
std::string pki_client_uri(std::string_view device_id) {
  return fmt::format("urn:velk:braskone:opcua-sim:{}:client", device_id);
}

// Formats bytes as a JSON array of decimal numbers: {1, 255} gives "[1,255]" and no bytes give
// "[]".
std::string bytes_json(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // An upper bound: at most three digits and a comma per byte, plus two brackets. Three bytes of
  // 255 reserve 14 and use 13, so the string never grows while being filled.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
  return out;
}

std::expected<OpcuaPkiStore, std::string> OpcuaPkiStore::for_application(std::string_view app_id) {
  fs::path data;
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification asks. HOME comes
  // next, and the user database serves processes started without either variable. Only the path is
  // worked out here; directories appear on the first generation.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    data = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    data = fs::path(h) / ".local" / "share";
  } else if (const passwd* pw = ::getpwuid(::getuid());
             pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    data = fs::path(pw->pw_dir) / ".local" / "share";
  } else {
    return std::unexpected("app data dir: unknown path");
  }
  return OpcuaPkiStore(data / std::string(app_id) / "pki");
}

std::expected<fs::path, std::string> OpcuaPkiStore::dir(std::string_view device_id) const {
  // The id becomes a path component. The check admits neither '/' nor '.', so an id such as ".."
  // cannot lead out of the root.
  if (!is_valid_device_id(device_id))
    return std::unexpected(fmt::format("invalid device id for PKI directory: '{}'", device_id));
  return root_ / std::string(device_id);
}

std::expected<std::optional<OpcuaPkiMaterial>, std::string> OpcuaPkiStore::load(std::string_view device_id,
                                                                                std::string_view server_uri) const {
  auto d = dir(device_id);
  if (!d) return std::unexpected(d.error());
  std::lock_guard g(device_lock(*d));
  return load_locked(*d, device_id, server_uri);
}

std::expected<OpcuaPkiMaterial, std::string> OpcuaPkiStore::generate(std::string_view device_id,
                                                                     std::string_view server_uri) const {
  auto d = dir(device_id);
  if (!d) return std::unexpected(d.error());
  std::lock_guard g(device_lock(*d));
  // The number must be read before generate_locked replaces meta.json, and under the same lock, or
  // two callers could hand out the same generation.
  auto gen = next_generation_of(*d);
  if (!gen) return std::unexpected(gen.error());
  return generate_locked(*d, device_id, server_uri, *gen);
}

std::expected<OpcuaPkiMaterial, std::string> OpcuaPkiStore::obtain(std::string_view device_id,
                                                                   std::string_view server_uri) const {
  auto d = dir(device_id);
  if (!d) return std::unexpected(d.error());
  // One lock spans both the load and the generation, so of two concurrent callers the second finds
  // the pairing the first one made. The mutex is not recursive, which is why the locked helpers
  // are used here and not load() and generate().
  std::lock_guard g(device_lock(*d));
  auto stored = load_locked(*d, device_id, server_uri);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  auto gen = next_generation_of(*d);
  if (!gen) return std::unexpected(gen.error());
  return generate_locked(*d, device_id, server_uri, *gen);
}

std::expected<OpcuaPkiInfo, std::string> OpcuaPkiStore::info(std::string_view device_id,
                                                             std::string_view server_uri) const {
  auto m = load(device_id, server_uri);
  if (!m) return std::unexpected(m.error());
  // Asking for information never creates a pairing; absent or invalid material yields a
  // default-constructed OpcuaPkiInfo.
  if (!*m) return OpcuaPkiInfo{};
  return OpcuaPkiInfo::of(**m);
}

// Generates without looking at the stored set first, so even a valid pairing is replaced and peers
// must be given the new certificates.
std::expected<OpcuaPkiInfo, std::string> OpcuaPkiStore::reset(std::string_view device_id,
                                                              std::string_view server_uri) const {
  auto m = generate(device_id, server_uri);
  if (!m) return std::unexpected(m.error());
  return OpcuaPkiInfo::of(*m);
}

// Returns the stored bytes as they are, without the pair and thumbprint checks that load makes.
// The server's private key is not among the accepted names.
std::expected<std::vector<std::uint8_t>, std::string> OpcuaPkiStore::read(std::string_view device_id,
                                                                          std::string_view which) const {
  auto d = dir(device_id);
  if (!d) return std::unexpected(d.error());
  std::string_view file;
  if (which == "serverCert")
    file = kPkiServerCert;
  else if (which == "clientCert")
    file = kPkiClientCert;
  else if (which == "clientKey")
    file = kPkiClientKey;
  else
    return std::unexpected(fmt::format("unknown pki material '{}'", which));
  std::lock_guard g(device_lock(*d));
  auto r = read_file(*d / file);
  if (!r || !*r) return std::unexpected("pairing not generated yet");
  return std::move(**r);
}

// Takes the device lock itself, so it must not be called while that lock is held. `dir` should be
// the path that dir() returns, as the lock is found by path text.
std::expected<std::uint32_t, std::string> OpcuaPkiStore::next_generation(const fs::path& dir) const {
  std::lock_guard g(device_lock(dir));
  return next_generation_of(dir);
}

std::expected<std::optional<OpcuaPkiMaterial>, std::string> pairing_for_start(const OpcuaPkiStore& store,
                                                                              const OpcuaSimDevice& device) {
  // An unsecured device needs no certificates, so the store is not touched and the answer is an
  // empty optional, not an error.
  if (!device.security.secured()) return std::optional<OpcuaPkiMaterial>{};
  auto m = store.obtain(device.id, application_uri(device));
  if (!m) return std::unexpected(m.error());
  return std::optional<OpcuaPkiMaterial>(std::move(*m));
}

// An id not found in the project still gets a URI, the default one for that id, so the result is
// never empty.
std::string pairing_server_uri(const OpcuaSimProject& project, std::string_view device_id) {
  const OpcuaSimDevice* d = project.find_device(device_id);
  return d ? application_uri(*d) : default_application_uri(device_id);
}

}  // namespace velk::opcuasim
