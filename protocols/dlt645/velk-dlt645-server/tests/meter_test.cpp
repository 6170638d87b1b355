// Request handling of one meter: which frames it takes, what each control code does, which reply.
#include "velk/dlt645/meter.hpp"
#include "bytes.hpp"
#include "velk/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velk::dlt645 {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

// One request and the reply it gets: "CC | DATA", "none", or the error text.
struct Case {
  const char* name;
  std::string_view address;
  std::uint8_t control;
  std::string_view data;
  std::string reply;
};

const MeterAddress kOwn = *MeterAddress::parse("000000000001");

// A meter with one read-only and one writable item, password 12 34 56 78.
struct Meter {
  Dlt645ServerConfig config;
  std::shared_ptr<MeterStore> store;
  std::optional<async::BroadcastReceiver<MeterFrameRecord>> frames;

  explicit Meter(AddressWidth version = AddressWidth::V2007, bool any = false, std::vector<ItemDef> extra = {}) {
    std::vector<ItemDef> items{{"02010100", BcdFormat{3, 1, false}, 220.5, false},
                               {"04000400", BinFormat{2, 0, false}, 7, true}};
    items.insert(items.end(), extra.begin(), extra.end());
    store = std::make_shared<MeterStore>(*ItemTable::build(items), kOwn,
                                         std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}, any);
    config.version = version;
    config.address = any ? std::nullopt : std::optional(kOwn);
    if (version == AddressWidth::V1997) config.password_len = config.op_code_len = 0;
    auto [tx, rx] = async::broadcast<MeterFrameRecord>(16);
    config.frame_sink = std::move(tx);
    frames = std::move(rx);
  }

  // Sends a request (DATA without the offset) and gives the reply as "CC | DATA", "none" or the error.
  std::string ask(std::string_view address, std::uint8_t control, std::string_view data) {
    Dlt645Frame req;
    req.wide = config.version != AddressWidth::V1997;
    if (address == "own")
      req.address = kOwn;
    else
      std::ranges::copy(hex(address), req.address.octets.begin());
    req.control = control;
    req.set_data(hex(data));
    const auto raw = encode_frame(req);
    auto r = handle_request(req, raw, *store, config);
    if (!r) return r.error().message();
    if (!*r) return "none";
    EXPECT_EQ((*r)->wide, req.wide);
    return fmt::format("{:02X} | {}", (*r)->control, to_hex((*r)->data()));
  }
  std::string item(std::string_view di) { return to_hex(*store->read_item(*DataIdentifier::parse(di))); }
};

TEST(Dlt645Meter, ReadsWritesAndErrors2007) {
  Meter m;
  const Case cases[] = {
      {"read", "own", 0x11, "00 01 01 02", "91 | 00 01 01 02 05 22"},
      {"read, bit 6 set", "own", 0x51, "00 01 01 02", "91 | 00 01 01 02 05 22"},
      {"read, trailing octets ignored", "own", 0x11, "00 01 01 02 01 02 03 04 05 06 07 08", "91 | 00 01 01 02 05 22"},
      {"read unknown", "own", 0x11, "00 00 01 00", "D1 | 40 00 00 01 00"},
      {"read unknown, bit 6 set", "own", 0x51, "00 00 01 00", "D1 | 40 00 00 01 00"},
      {"read short", "own", 0x11, "00 01 01", "invalid DLT645 frame: DATA shorter than DI"},
      {"write wrong password", "own", 0x14, "00 04 00 04 12 34 56 79 00 00 00 00 09 00", "D4 | 08 00 04 00 04"},
      {"write read-only", "own", 0x14, "00 01 01 02 12 34 56 78 00 00 00 00 09 00", "D4 | 20 00 01 01 02"},
      {"write unknown", "own", 0x14, "00 00 01 00 12 34 56 78 00 00 00 00 09 00", "D4 | 20 00 00 01 00"},
      {"write short value", "own", 0x14, "00 04 00 04 12 34 56 78 00 00 00 00 09", "D4 | 02 00 04 00 04"},
      {"write short auth", "own", 0x14, "00 04 00 04 12 34 56 78 00 00",
       "invalid DLT645 frame: write DATA shorter than declared auth fields"},
      {"unsupported", "own", 0x13, "", "D3 | 02"},
      {"unsupported broadcast", "99 99 99 99 99 99", 0x13, "", "none"},
      {"reply of another meter", "own", 0x91, "00 01 01 02", "none"},
      {"other meter", "02 00 00 00 00 00", 0x11, "00 01 01 02", "none"},
      {"broadcast read", "99 99 99 99 99 99", 0x11, "00 01 01 02", "none"},
      {"wildcard read", "AA AA AA AA AA AA", 0x11, "00 01 01 02", "91 | 00 01 01 02 05 22"},
      {"half wildcard", "AA AA AA AA 00 00", 0x11, "00 01 01 02", "none"},
      {"time setting", "own", 0x08, "01 02 03 04 05 06", "none"},
      {"freeze", "own", 0x18, "05", "98 | "},
      {"freeze broadcast", "99 99 99 99 99 99", 0x18, "", "none"},
      {"read address", "AA AA AA AA AA AA", 0x01, "", "81 | 01 00 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.ask(c.address, c.control, c.data), c.reply) << c.name;
  EXPECT_EQ(m.item("04000400"), "07 00");
  EXPECT_EQ(to_hex(*m.store->last_time()), "01 02 03 04 05 06");
  EXPECT_EQ(m.store->frozen().second, 0);  // the broadcast freeze came last and carried no tag
  EXPECT_EQ(m.store->frozen().first.size(), 2u);

  EXPECT_EQ(m.ask("own", 0x14, "00 04 00 04 12 34 56 78 00 00 00 00 09 00"), "94 | 00 04 00 04");
  EXPECT_EQ(m.item("04000400"), "09 00");
  // A broadcast write is carried out, not answered.
  EXPECT_EQ(m.ask("99 99 99 99 99 99", 0x14, "00 04 00 04 12 34 56 78 00 00 00 00 0A 00"), "none");
  EXPECT_EQ(m.item("04000400"), "0A 00");
}

TEST(Dlt645Meter, EveryDecodedFrameIsPublished) {
  Meter m;
  m.ask("02 00 00 00 00 00", 0x11, "00 01 01 02");
  m.ask("own", 0x11, "00 01 01");
  int n = 0;
  while (auto r = m.frames->try_recv()) {
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->direction, FrameDirection::Received);
    ++n;
  }
  EXPECT_EQ(n, 2);
}

TEST(Dlt645Meter, Form1997) {
  Meter m(AddressWidth::V1997);
  const Case cases[] = {
      {"read", "01 00 00 00", 0x01, "01 01 02", "81 | 01 01 02 05 22"},
      {"read trailing", "01 00 00 00", 0x01, "01 01 02 00", "invalid DLT645 frame: 1997 read DATA has trailing bytes"},
      {"read unknown", "01 00 00 00", 0x01, "00 01 00", "C1 | 40 00 01 00"},
      // No password field in this form: the write is not checked against the meter's password.
      {"write", "01 00 00 00", 0x04, "04 00 04 2A 00", "84 | 04 00 04"},
      {"read address", "99 99 99 99", 0x05, "", "85 | 01 00 00 00"},
      {"broadcast read", "99 99 99 99", 0x01, "01 01 02", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.ask(c.address, c.control, c.data), c.reply) << c.name;
  EXPECT_EQ(m.item("04000400"), "2A 00");
}

// An identifier of all zeros (many meters' total energy) is an item like any other: answered when
// the meter has it, refused with the unknown-identifier error when it has not.
TEST(Dlt645Meter, AllZeroIdentifier) {
  const struct {
    const char* name;
    AddressWidth version;
    const char* di;  // configured, or empty
    std::string_view address;
    std::uint8_t control;
    std::string_view data;
    std::string reply;
  } cases[] = {
      {"2007, configured", AddressWidth::V2007, "00000000", "own", 0x11, "00 00 00 00", "91 | 00 00 00 00 56 34 12 00"},
      {"2007, not configured", AddressWidth::V2007, "", "own", 0x11, "00 00 00 00", "D1 | 40 00 00 00 00"},
      {"1997, configured", AddressWidth::V1997, "000000", "01 00 00 00", 0x01, "00 00 00", "81 | 00 00 00 56 34 12 00"},
      {"1997, not configured", AddressWidth::V1997, "", "01 00 00 00", 0x01, "00 00 00", "C1 | 40 00 00 00"},
  };
  for (const auto& c : cases) {
    std::vector<ItemDef> extra;
    if (*c.di) extra.push_back({c.di, BcdFormat{6, 2, false}, 1234.56, false});
    Meter m(c.version, false, std::move(extra));
    EXPECT_EQ(m.ask(c.address, c.control, c.data), c.reply) << c.name;
  }
}

TEST(Dlt645Meter, AnyAddressAnswersWithRequestAddress) {
  Meter m(AddressWidth::V2007, true);
  EXPECT_EQ(m.ask("11 22 33 44 55 66", 0x01, ""), "81 | 11 22 33 44 55 66");
  EXPECT_EQ(m.ask("11 22 33 44 55 66", 0x11, "00 01 01 02"), "91 | 00 01 01 02 05 22");
}

TEST(Dlt645Meter, ConfigChecks) {
  const auto check = [](auto edit) {
    Dlt645ServerConfig c;
    edit(c);
    auto r = c.validate();
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(check([](auto&) {}), "");
  EXPECT_EQ(check([](auto& c) { c.frame_timeout = {}; }),
            "invalid configuration: DLT645 frame timeout must be non-zero");
  EXPECT_EQ(check([](auto& c) { c.password_len = 5; }),
            "invalid configuration: DLT645 password/operator code length must be <= 4");
  EXPECT_EQ(check([](auto& c) {
              c.version = AddressWidth::V1997;
              c.password_len = 0;
            }),
            "invalid configuration: 1997 has no password or operator code field");
  EXPECT_EQ(check([](auto& c) { c.version = AddressWidth::Unpinned; }),
            "invalid configuration: unpinned version requires password_len and op_code_len to be 0");
}

}  // namespace
}  // namespace velk::dlt645
