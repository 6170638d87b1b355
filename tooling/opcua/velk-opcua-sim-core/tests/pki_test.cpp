/*
 * Exercises the on-disk store of server and client certificates on real files, from first creation
 * through reload, damage, reset and export. The fixture gives each test a fresh temporary
 * directory, and the tests compare what the store returns with the bytes and permissions found
 * there. The central distinction is between material that is missing or invalid, which load
 * reports as an empty result and obtain replaces, and material that cannot be read, which is an
 * error and leaves the files alone. A generation number in meta.json ties the steps together,
 * since it shows whether a call loaded the old pair or made a new one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "velk/opcuasim/pki.hpp"
#include "velk/opcuasim/project.hpp"
#include "velk/security/certificate.hpp"
#include "velk/security/crypto.hpp"

namespace velk::opcuasim {
namespace {

namespace fs = std::filesystem;

// This is the form the project code derives for a device with id dev1 that sets no application
// URI; StartPolicy checks the same form for another id.
constexpr std::string_view kUri = "urn:velk:braskone:opcua-sim:dev1";

// Stream-buffer iterators copy raw bytes without skipping whitespace, which DER data needs. A file
// that cannot be opened gives an empty vector, not a failure.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string file_text(const fs::path& p) {
  auto b = file_bytes(p);
  return {b.begin(), b.end()};
}
// Replaces the whole content. The stream closes on return, so the store sees the new bytes on its
// next read.
void put_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
// Two digits per byte keep leading zeros: 0x0A becomes "0A", and the 20 digest bytes become 40
// characters.
std::string sha1_upper(const std::vector<std::uint8_t>& der) {
  std::string out;
  for (std::uint8_t b : security::crypto::sha1(der)) out += fmt::format("{:02X}", b);
  return out;
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0700 also proves that those are clear.
  return st.st_mode & 07777;
}

class PkiStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velk-opcua-pki-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The pki subdirectory is not created here, which lets tests check that a query leaves the
    // disk untouched.
    store_ = OpcuaPkiStore(base_ / "pki");
  }
  void TearDown() override {
    // With the error_code overload a failed cleanup does not throw out of the fixture.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path dir() const { return base_ / "pki" / "dev1"; }

  fs::path base_;
  // The member is constructed before SetUp knows the temporary directory, so SetUp assigns the
  // usable store over it.
  OpcuaPkiStore store_{""};
};

TEST_F(PkiStoreTest, GeneratedReloadedAndReset) {
  // Nothing yet: info says so and creates nothing.
  auto info = store_.info("dev1", kUri);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->to_json(),
            R"({"generated":false,"serverSha1":"","clientSha1":"","createdAtUnixS":0,"generation":0})");
  EXPECT_FALSE(fs::exists(base_ / "pki"));
  EXPECT_EQ(store_.read("dev1", "clientKey").error(), "pairing not generated yet");

  auto first = store_.obtain("dev1", kUri);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->meta.generation, 1u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (std::string_view f : {kPkiServerCert, kPkiServerKey, kPkiClientCert, kPkiClientKey, kPkiMeta})
    EXPECT_EQ(mode_of(dir() / f), 0600u) << f;
  // Exactly the five files listed above, so no temporary or backup file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 5);

  // Thumbprints: SHA-1 of the stored certificates, upper case, different pairs.
  EXPECT_EQ(first->meta.server_sha1, sha1_upper(file_bytes(dir() / kPkiServerCert)));
  EXPECT_EQ(first->meta.client_sha1, sha1_upper(file_bytes(dir() / kPkiClientCert)));
  EXPECT_EQ(first->meta.server_sha1.size(), 40u);
  EXPECT_EQ(first->meta.server_sha1.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(first->meta.server_sha1, first->meta.client_sha1);
  // Each certificate names the application it is for.
  EXPECT_TRUE(security::certificate::check_application_uri(first->server_cert, kUri));
  EXPECT_TRUE(security::certificate::check_application_uri(file_bytes(dir() / kPkiClientCert), pki_client_uri("dev1")));

  // meta.json: six lines in the fixed key order, no final line feed.
  EXPECT_EQ(file_text(dir() / kPkiMeta),
            fmt::format("{{\n  \"serverSha1\": \"{}\",\n  \"clientSha1\": \"{}\",\n  \"createdAtUnixS\": {},\n  "
                        "\"generation\": 1\n}}",
                        first->meta.server_sha1, first->meta.client_sha1, first->meta.created_at_unix_s));

  // A second start loads the same material.
  auto again = store_.obtain("dev1", kUri);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Had obtain made a new pair instead of loading, the generation would be 2 and this comparison
  // would fail.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store_.info("dev1", kUri)->meta, first->meta);

  // Reset regenerates valid material anyway.
  auto reset = store_.reset("dev1", kUri);
  ASSERT_TRUE(reset.has_value()) << reset.error();
  EXPECT_TRUE(reset->generated);
  EXPECT_EQ(reset->meta.generation, 2u);
  EXPECT_NE(reset->meta.server_sha1, first->meta.server_sha1);
  // obtain after a reset loads the pair that the reset stored; it does not move on to generation
  // 3.
  EXPECT_EQ(store_.obtain("dev1", kUri)->meta, reset->meta);

  // Export: the stored bytes, never the server's key.
  EXPECT_EQ(*store_.read("dev1", "clientKey"), file_bytes(dir() / kPkiClientKey));
  EXPECT_EQ(*store_.read("dev1", "serverCert"), file_bytes(dir() / kPkiServerCert));
  // The server key gets the same answer as a name that does not exist. Names are also
  // case-sensitive, as the next line shows.
  EXPECT_EQ(store_.read("dev1", "serverKey").error(), "unknown pki material 'serverKey'");
  EXPECT_EQ(store_.read("dev1", "ServerCert").error(), "unknown pki material 'ServerCert'");
  EXPECT_EQ(bytes_json({0, 48, 255}), "[0,48,255]");
}

TEST_F(PkiStoreTest, InvalidMaterialIsRegeneratedButUnreadableIsReported) {
  ASSERT_TRUE(store_.obtain("dev1", kUri).has_value());
  struct Damage {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; each gets the
    // device directory as its argument.
    void (*apply)(const fs::path& dir);
  };
  const Damage damages[] = {
      {"corrupt certificate", [](const fs::path& d) { put_text(d / kPkiServerCert, "not a certificate"); }},
      {"missing client key", [](const fs::path& d) { fs::remove(d / kPkiClientKey); }},
      {"lower-case thumbprint",
       [](const fs::path& d) {
         std::string meta = file_text(d / kPkiMeta);
         // The name serverSha1 has 10 characters and is followed by quote, colon, space and quote,
         // so +14 lands on the first hex digit. The loop ends at the closing quote. This relies on
         // the exact spacing of meta.json.
         for (std::size_t i = meta.find("serverSha1") + 14; meta[i] != '"'; ++i)
           meta[i] = static_cast<char>(std::tolower(meta[i]));
         put_text(d / kPkiMeta, meta);
       }},
  };
  // Each round damages the pair that the previous round regenerated, so the expected generations
  // are 2, 3 and 4.
  std::uint32_t generation = 1;
  for (const Damage& damage : damages) {
    damage.apply(dir());
    auto loaded = store_.load("dev1", kUri);
    ASSERT_TRUE(loaded.has_value()) << damage.what << ": " << loaded.error();
    // The outer result holds a value and the inner optional is empty: damaged material counts as
    // absent, not as an error.
    EXPECT_FALSE(loaded->has_value()) << damage.what;
    EXPECT_FALSE(store_.info("dev1", kUri)->generated) << damage.what;
    auto regenerated = store_.obtain("dev1", kUri);
    ASSERT_TRUE(regenerated.has_value()) << damage.what;
    EXPECT_EQ(regenerated->meta.generation, ++generation) << damage.what;
  }
  // Material made for another application URI does not serve this one.
  auto other = store_.load("dev1", "urn:other");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());

  // An I/O failure (here a directory where a file should be) is reported, and nothing is replaced.
  const auto before = file_bytes(dir() / kPkiServerCert);
  fs::remove(dir() / kPkiClientCert);
  fs::create_directory(dir() / kPkiClientCert);
  auto loaded = store_.load("dev1", kUri);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("read client_cert.der: ")) << loaded.error();
  auto started = store_.obtain("dev1", kUri);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), loaded.error());
  // Unlike the damaged cases above, info returns an error here and does not claim that nothing was
  // generated.
  EXPECT_FALSE(store_.info("dev1", kUri).has_value());
  EXPECT_EQ(file_bytes(dir() / kPkiServerCert), before);
}

TEST_F(PkiStoreTest, ConcurrentResetsOfOneDeviceTakeTurns) {
  // Two resets that interleaved would both read generation 0 and both write generation 1, or
  // leave a mixture of their files.
  std::expected<OpcuaPkiInfo, std::string> a, b;
  std::thread other([&] { a = store_.reset("dev1", kUri); });
  b = store_.reset("dev1", kUri);
  // The join must come before the assertions: it makes a safe to read, and a failing ASSERT would
  // otherwise return while the thread is still joinable, which ends the process.
  other.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Either thread may go first, so the test compares the set of generations and not which call got
  // which.
  EXPECT_EQ(std::set<std::uint32_t>({a->meta.generation, b->meta.generation}), std::set<std::uint32_t>({1, 2}));
  auto stored = store_.load("dev1", kUri);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->meta.generation, 2u);
}

TEST_F(PkiStoreTest, StartPolicy) {
  auto p = opcua_project::from_json(R"({"devices":[{"id":"plain"},{"id":"dev1","applicationUri":"urn:mine",
      "security":{"policy":"aes256Sha256RsaPss","mode":"sign"}}]})");
  ASSERT_TRUE(p.has_value()) << p.error();
  auto none = pairing_for_start(store_, p->devices[0]);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A device without security gets an empty pairing, and asking for it does not even create the
  // root directory.
  EXPECT_FALSE(fs::exists(base_ / "pki"));

  auto secured = pairing_for_start(store_, p->devices[1]);
  ASSERT_TRUE(secured.has_value() && secured->has_value()) << (secured ? "" : secured.error());
  EXPECT_TRUE(security::certificate::check_application_uri((*secured)->server_cert, "urn:mine"));
  EXPECT_EQ(pairing_server_uri(*p, "dev1"), "urn:mine");
  // An id that is not in the project falls back to the derived URI instead of failing.
  EXPECT_EQ(pairing_server_uri(*p, "other"), "urn:velk:braskone:opcua-sim:other");
  EXPECT_TRUE(store_.info("dev1", pairing_server_uri(*p, "dev1"))->generated);
}

TEST_F(PkiStoreTest, NextGeneration) {
  fs::create_directories(dir());
  EXPECT_EQ(store_.next_generation(dir()), 1u);
  const char* meta = R"({"serverSha1":"A","clientSha1":"B","createdAtUnixS":5,"generation":4294967295})";
  put_text(dir() / kPkiMeta, meta);
  // The counter is 32 bits wide, so the successor of 4294967295 wraps to 0. The thumbprints "A"
  // and "B" match no certificate, which shows that the number is taken without checking the
  // material. Unparsable metadata, as below, counts from 1 again.
  EXPECT_EQ(store_.next_generation(dir()), 0u);
  put_text(dir() / kPkiMeta, "{");
  EXPECT_EQ(store_.next_generation(dir()), 1u);
}

TEST(PkiMeta, Reading) {
  struct Case {
    const char* text;
    bool loads;
  };
  // Unknown keys, a negative time and the positional form load. A missing field, a number with a
  // fraction (even 5.0), a negative generation, a repeated known key and trailing text do not.
  const Case cases[] = {
      {R"({"serverSha1":"A","clientSha1":"B","createdAtUnixS":-5,"generation":3,"extra":[1]})", true},
      {R"(["A","B",5,3])", true},
      {R"({"serverSha1":"A","clientSha1":"B","generation":3})", false},
      {R"({"serverSha1":"A","clientSha1":"B","createdAtUnixS":5,"generation":1.5})", false},
      {R"({"serverSha1":"A","clientSha1":"B","createdAtUnixS":5,"generation":-1})", false},
      {R"({"serverSha1":"A","clientSha1":"B","createdAtUnixS":5.0,"generation":1})", false},
      {R"({"serverSha1":"A","serverSha1":"A","clientSha1":"B","createdAtUnixS":5,"generation":1})", false},
      {R"({"serverSha1":"A","clientSha1":"B","createdAtUnixS":5,"generation":1} x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OpcuaPkiMeta::from_json(c.text).has_value(), c.loads) << c.text;
}

TEST(PkiDirectory, DeviceIdsAndBase) {
  const OpcuaPkiStore store("/data/app/pki");
  EXPECT_EQ(*store.dir(std::string(64, 'a')), fs::path("/data/app/pki") / std::string(64, 'a'));
  // One character over the limit of 64, an empty id, and characters outside the permitted set.
  // Dots and slashes matter most, because the id becomes a directory name and ".." would lead out
  // of the root.
  for (std::string id : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string(".."), std::string("a/b"),
                         std::string("\xC3\xA9")}) {
    EXPECT_EQ(store.dir(id).error(), fmt::format("invalid device id for PKI directory: '{}'", id));
    // The id is checked before the material name.
    EXPECT_EQ(store.read(id, "nope").error(), fmt::format("invalid device id for PKI directory: '{}'", id));
  }

  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointers from getenv. The pointers
  // are later tested only for null, so that a variable that was unset is unset again and not left
  // empty.
  const std::string xdg = saved_xdg ? saved_xdg : "";
  const std::string home = saved_home ? saved_home : "";
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(OpcuaPkiStore::for_application("org.app")->root(), fs::path("/xdg/org.app/pki"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative XDG_DATA_HOME is passed over in favour of the default under HOME.
  EXPECT_EQ(OpcuaPkiStore::for_application("org.app")->root(), fs::path("/home/u/.local/share/org.app/pki"));
  saved_xdg ? ::setenv("XDG_DATA_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace velk::opcuasim
