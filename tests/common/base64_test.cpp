#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace portwick {
namespace {

std::string encode(std::string_view s) {
  std::string out;
  appendBase64(out, s);
  return out;
}

TEST(Base64Test, EncodesPaddedStandardAlphabet) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
}

// A plain bit-by-bit encoder to hold the fast paths against.
std::string referenceEncode(std::string_view data) {
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(encode(data), referenceEncode(data)) << i;
    auto back = decodeBase64(encode(data));
    ASSERT_TRUE(back) << i;
    ASSERT_EQ(*back, data) << i;
    data.push_back(static_cast<char>(i * 37));
  }
}

// Every byte value, at positions inside and across the blocks that the fast paths take at
// once, is judged and decoded as a plain bit-by-bit decoder would.
TEST(Base64Test, EveryByteAnywhereInLongText) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
      bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
    return out;
  };
  std::string base;
  for (int i = 0; i < 200; ++i) base += alphabet[(i * 7) % 64];
  for (int b = 0; b < 256; ++b) {
    const bool inAlphabet = alphabet.find(static_cast<char>(b)) != std::string::npos;
    for (std::size_t pos : {0, 5, 15, 16, 31, 47, 52, 63, 64, 100, 127, 150, 170}) {
      std::string text = base;
      text[pos] = static_cast<char>(b);
      auto got = decodeBase64(text);
      ASSERT_EQ(got.has_value(), inAlphabet) << "byte " << b << " at " << pos;
      if (got) {
        ASSERT_EQ(*got, reference(text)) << "byte " << b << " at " << pos;
      }
    }
  }
}

TEST(Base64Test, DecodeRules) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"Zm9v", true, "foo"},     {"Zm\r\n9v", true, "foo"},  // CR and LF are ignored anywhere
      {"\nZg=\r=\n", true, "f"}, {"Zm8=", true, "fo"},
      {"Zh==", true, "f"},  // stray bits in the last quantum are accepted
      {"Zg", false, ""},    // padding is required
      {"Zg=", false, ""},        {"Z===", false, ""},
      {"Zg==Zg==", false, ""},   // nothing may follow padding
      {"Zm9v Zm9v", false, ""},  // spaces are not ignored
      {"Zm-_", false, ""},       // URL alphabet is not accepted
      {"=Zm9", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_EQ(decodeBase64("Zm9v!").error().text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace portwick
