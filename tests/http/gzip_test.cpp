/*
 * Feeds gzip streams to the decoder piece by piece and compares what reaches its output callback.
 * The helper drives one fresh decoder through all pieces and then finish(), so an error may
 * surface at either step. Good, damaged and refused output are each covered.
 */
#include "http/gzip.hpp"

#include <gtest/gtest.h>

#include "support/local_http_server.hpp"
#include "support/test_support.hpp"

namespace portwick::http {
namespace {

Result<std::string> decodeInPieces(std::string_view gz, std::size_t piece) {
  GzipDecoder d;
  std::string out;
  auto sink = [&out](std::string_view s) -> Result<void> {
    out.append(s);
    return {};
  };
  for (const auto& p : test::chunks(gz, piece)) {
    if (auto r = d.write(p, sink); !r) return fail(std::move(r).error());
  }
  // Input that merely stops early can pass every write, so only finish() can report it.
  if (auto r = d.finish(); !r) return fail(std::move(r).error());
  return out;
}

TEST(GzipDecoder, DecodesWhateverTheSplitAndJoinsMembers) {
  const std::string text = test::patternBody(300 * 1024);
  const std::string gz = test::gzipText(text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, gz.size()}) {
    auto out = decodeInPieces(gz, piece);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, text) << "pieces of " << piece;
  }
  // Two complete gzip members back to back decode as one text, with pieces of 3 bytes straddling
  // their border.
  auto two = decodeInPieces(test::gzipText("ab") + test::gzipText("cd"), 3);
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(*two, "abcd");
  auto none = decodeInPieces("", 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(GzipDecoder, RefusesCorruptTruncatedAndTrailingBytes) {
  const std::string gz = test::gzipText(test::patternBody(10000));
  std::string corrupt = gz;
  // XOR with a nonzero value guarantees that the byte really changes.
  corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
  // Cutting 4 bytes removes the length field that ends a gzip member, leaving the compressed data
  // itself intact.
  for (const std::string& bad :
       {std::string("not gzip at all"), corrupt, gz.substr(0, gz.size() - 4), gz + "junk"}) {
    auto out = decodeInPieces(bad, 100);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with("gzip: ")) << out.error().text();
  }
}

TEST(GzipDecoder, StopsAtTheFirstFailureOfItsOutput) {
  GzipDecoder d;
  int calls = 0;
  auto r =
      d.write(test::gzipText(test::patternBody(1 << 20)), [&](std::string_view) -> Result<void> {
        ++calls;
        return fail("full");
      });
  ASSERT_FALSE(r);
  // The callback's error comes back unchanged, without the decoder's "gzip: " prefix.
  EXPECT_EQ(r.error().text(), "full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace portwick::http
