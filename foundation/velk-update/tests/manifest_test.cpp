/*
 * Pins down how the updater reads versions and server answers, and how it writes its verdicts. The
 * first two tests are tables whose rows go through one call and one comparison, so a new case is
 * just a new row. Server answers pass through parse_manifest_response and then to_json, which
 * means that the parser and the JSON form are checked together. The last test builds its results
 * by hand and checks the separate text form used for logs.
 */
#include <velk/update/manifest.hpp>

#include <gtest/gtest.h>

#include <variant>

namespace velk::update {
namespace {

// Accepts three dot-separated numbers with an optional lower-case "v" in front. White space around
// the whole text is dropped, but not after the "v". Leading zeros and a single plus sign before a
// number are tolerated; a minus sign, a suffix, or a missing or extra part makes the text no
// version.
TEST(Version, Rule) {
  struct Case {
    std::string_view text;
    std::optional<Version> want;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value, and one more must be refused
  // instead of wrapping to 0. The literal with the ideographic space is split in two because a hex
  // escape takes in all hex digits that follow: unsplit, \x80 would swallow the 1 of "1.2.3".
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"v1.2.3", Version{1, 2, 3}},
      {"01.02.3", Version{1, 2, 3}},
      {"+1.2.3", Version{1, 2, 3}},
      {" 1.2.3\n", Version{1, 2, 3}},
      {"\xE3\x80\x80"
       "1.2.3\xC2\xA0",
       Version{1, 2, 3}},  // ideographic and no-break space
      {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"v 1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

// The answers of the update server, judged against a running version.
TEST(ParseManifestResponse, Table) {
  // The result is compared as text, so a row fixes the state, the exact reason, the key order and
  // the explicit nulls at once. Columns in the reasons count from 1 and point at the last
  // character read. In {"version":"0.2.0","version":"0.3.0"} the second key closes at column 28,
  // which is where the duplicate is reported.
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::string_view current;
    std::string want;  // the JSON form of the result
  };
  // Status 200 alone leads to the manifest: a valid one under 201 is still invalid. For other
  // statuses `code` counts when it is a non-negative integer in a top-level object, so "1002", -5,
  // 1002.0 and an array fall back to the bare HTTP status. pubDate and pub_date name the same
  // field, hence the duplicate error when both appear. A running version that does not parse, such
  // as "dev", is offered any valid release. The row for code 1001 needs the delimiter x because
  // its text contains )" and would end a plain raw string early.
  const Case cases[] = {
      {200, "{}", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: missing field `version` at line 1 column 2"})"},
      {200, R"({"version":"0.2.0"})", "0.1.9",
       R"({"state":"available","manifest":{"version":"0.2.0","pubDate":null,"note":null,"files":{}}})"},
      {200, R"({"code":1002})", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: missing field `version` at line 1 column 13"})"},
      {200, R"({"version":"0.2.0","pubDate":"a","pub_date":"b"})", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: duplicate field `pubDate` at line 1 column 43"})"},
      {200, R"({"version":"0.2.0","version":"0.3.0"})", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: duplicate field `version` at line 1 column 28"})"},
      {200, R"({"version":"0.2.0","files":{"linux":{"url":"u","url":"v"}}})", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: duplicate field `url` at line 1 column 52"})"},
      {200, R"({"version":"0.2.0","files":null})", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: invalid type: null, expected a map at line 1 column 31"})"},
      {200, R"({"version":"0.2.0","files":{"linux":{"url":"u","size":-1}}})", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: invalid value: integer `-1`, expected u64 at line 1 column 56"})"},
      {200, R"({"version":"0.2.0"} x)", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: trailing characters at line 1 column 21"})"},
      // Unknown keys are skipped whatever they hold; a later platform entry replaces an earlier one.
      {200,
       R"({"x":{"a":[1]},"version":"0.2.0","pub_date":"2026-01-02","note":"n","files":{"win64":{"url":"w"},)"
       R"("linux":{"url":"a","y":[{}]},"linux":{"url":"b","md5":null,"sha256":"s","size":7}}})",
       "0.1.9",
       R"({"state":"available","manifest":{"version":"0.2.0","pubDate":"2026-01-02","note":"n","files":{)"
       R"("linux":{"url":"b","md5":null,"sha256":"s","size":7},"win64":{"url":"w","md5":null,"sha256":null,"size":null}}}})"},
      // Positional records: missing later elements are absent, a missing first one is an error.
      {200, R"(["0.2.0",null,"n",{"linux":["u",null,"s",9]}])", "0.1.9",
       R"({"state":"available","manifest":{"version":"0.2.0","pubDate":null,"note":"n","files":{"linux":{"url":"u","md5":null,"sha256":"s","size":9}}}})"},
      {200, R"(["0.2.0"])", "0.1.9",
       R"({"state":"available","manifest":{"version":"0.2.0","pubDate":null,"note":null,"files":{}}})"},
      {200, R"([])", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: invalid length 0, expected struct Manifest with 4 elements at line 1 column 2"})"},
      {200, R"(["0.2.0",null,null,{"linux":[]}])", "0.1.9",
       R"({"state":"invalid","reason":"manifest 解析失败: invalid length 0, expected struct UpdateFile with 4 elements at line 1 column 30"})"},
      // Versions compare as numbers.
      {200, R"({"version":"1.10.0"})", "1.9.9",
       R"({"state":"available","manifest":{"version":"1.10.0","pubDate":null,"note":null,"files":{}}})"},
      {200, R"({"version":"v0.2.0"})", "0.2.0", R"({"state":"latest"})"},
      {200, R"({"version":"0.2.0"})", "0.3.0", R"({"state":"latest"})"},
      {200, R"({"version":"0.2.0"})", "dev",
       R"({"state":"available","manifest":{"version":"0.2.0","pubDate":null,"note":null,"files":{}}})"},
      // A remote version that is no version is a broken answer, never "up to date".
      {200, R"({"version":"0.2.0-beta.1"})", "0.1.9", R"({"state":"invalid","reason":"版本号非法: 0.2.0-beta.1"})"},
      {200, R"({"version":"0.2"})", "0.1.9", R"({"state":"invalid","reason":"版本号非法: 0.2"})"},
      {200, R"({"version":"18446744073709551616.0.0"})", "0.1.9",
       R"({"state":"invalid","reason":"版本号非法: 18446744073709551616.0.0"})"},
      // Any other status: the server's coded error, or the bare status.
      {404, R"({"code":1002,"msg":"none"})", "0.1.9", R"({"state":"no_release"})"},
      {400, R"({"code":1001})", "0.1.9", R"x({"state":"invalid","reason":"清单名非法(频道或产品不符合词表)"})x"},
      {404, R"({"code":1003})", "0.1.9", R"({"state":"invalid","reason":"服务端 code=1003"})"},
      {404, R"({"code":"1002"})", "0.1.9", R"({"state":"invalid","reason":"HTTP 404"})"},
      {404, R"({"code":-5})", "0.1.9", R"({"state":"invalid","reason":"HTTP 404"})"},
      {404, R"({"code":1002.0})", "0.1.9", R"({"state":"invalid","reason":"HTTP 404"})"},
      {404, R"([{"code":1002}])", "0.1.9", R"({"state":"invalid","reason":"HTTP 404"})"},
      {502, "<html>bad gateway</html>", "0.1.9", R"({"state":"invalid","reason":"HTTP 502"})"},
      {502, "", "0.1.9", R"({"state":"invalid","reason":"HTTP 502"})"},
      {204, "", "0.1.9", R"({"state":"invalid","reason":"HTTP 204"})"},
      {201, R"({"version":"9.0.0"})", "0.1.9", R"({"state":"invalid","reason":"HTTP 201"})"},
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop; the status and body printed with it identify the row.
    EXPECT_EQ(to_json(parse_manifest_response(c.status, c.body, c.current)), c.want) << c.status << " " << c.body;
  }
}

TEST(CheckResult, LogForm) {
  // The quotes and the line break in the note are there to exercise escaping in the log form.
  Manifest m{.version = "0.2.0", .pub_date = std::nullopt, .note = "a \"b\"\n", .files = {}};
  // md5 stays empty while sha256 and size are set, so that None and Some both appear within one
  // file entry.
  m.files["linux"] = UpdateFile{.url = "https://x/p.deb", .md5 = std::nullopt, .sha256 = "ab", .size = 5};
  EXPECT_EQ(debug_text(Latest{}), "Latest");
  EXPECT_EQ(debug_text(NoRelease{}), "NoRelease");
  EXPECT_EQ(debug_text(Invalid{"HTTP 404"}), R"(Invalid { reason: "HTTP 404" })");
  // The expected text is a raw string, so its backslashes are literal: the log must show \" and \n
  // as two characters each, keeping a note with line breaks on one log line. Field names follow
  // the members here, pub_date and not the pubDate of the JSON form.
  EXPECT_EQ(debug_text(Available{m}),
            R"(Available { manifest: Manifest { version: "0.2.0", pub_date: None, note: Some("a \"b\"\n"), files: )"
            R"({"linux": UpdateFile { url: "https://x/p.deb", md5: None, sha256: Some("ab"), size: Some(5) }} } })");
}

}  // namespace
}  // namespace velk::update
