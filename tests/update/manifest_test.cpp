/*
 * Checks how the JSON text of a release manifest becomes a version and three maps, and how asset
 * names are formed from a system and an architecture. The maps are keyed by those same names, so
 * the two have to agree to the letter. Decoding is lenient about unknown keys, letter case, null
 * and text after the first value, but a value of the wrong type or an unfinished object fails it.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace portwick::update {
namespace {

using Map = std::map<std::string, std::string>;

TEST(ManifestTest, AssetNamePerSystem) {
  EXPECT_EQ(releaseAssetName("windows", "amd64"), "portwick-windows-amd64.exe");
  EXPECT_EQ(releaseAssetName("linux", "amd64"), "portwick-linux-amd64");
  EXPECT_EQ(releaseAssetName("linux", "arm64"), "portwick-linux-arm64");
  EXPECT_EQ(releaseAssetName("darwin", "arm64"), "portwick-darwin-arm64");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(releaseAssetName(buildOS(), buildArch()), "portwick-linux-amd64");
#endif
}

TEST(ManifestTest, DecodesTheFieldsItKnows) {
  auto m = decodeManifest(R"({
    "version": "1.2.0", "notes": {"ignored": [1, 2]},
    "assets": {"portwick-linux-amd64": "https://h/a", "portwick-windows-amd64.exe": "https://h/w"},
    "sha256": {"portwick-linux-amd64": "ab01"},
    "signatures": {"portwick-linux-amd64": "c2ln"}
  } trailing text after the first value is not read)");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->Assets, (Map{{"portwick-linux-amd64", "https://h/a"},
                            {"portwick-windows-amd64.exe", "https://h/w"}}));
  EXPECT_EQ(m->SHA256, (Map{{"portwick-linux-amd64", "ab01"}}));
  EXPECT_EQ(m->Signatures, (Map{{"portwick-linux-amd64", "c2ln"}}));

  // Keys in any letter case; null leaves a field empty; the last of two values wins.
  auto folded =
      decodeManifest(R"({"VERSION":"1.0.0","Version":"1.3.0","ASSETS":{"a":null},"sha256":null})");
  ASSERT_TRUE(folded) << folded.error().text();
  EXPECT_EQ(folded->Version, "1.3.0");
  // A null inside a map keeps its key with an empty value, while a null for the whole map leaves
  // the map empty.
  EXPECT_EQ(folded->Assets, (Map{{"a", ""}}));
  EXPECT_TRUE(folded->SHA256.empty());
  auto nothing = decodeManifest("null");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->Version, "");
}

TEST(ManifestTest, WrongShapesAndNonJsonFail) {
  // The last text lacks only its closing brace: text after a complete value is ignored, but the
  // value itself must be complete.
  for (const char* bad :
       {"", "<!doctype html><html></html>", R"({"version": 1})", R"({"assets": ["a"]})",
        R"({"assets": {"a": 1}})", R"({"sha256": "x"})", R"({"signatures": {"a": true}})", "[]",
        "\"1.2.0\"", R"({"version": "1.2.0")"}) {
    EXPECT_FALSE(decodeManifest(bad)) << bad;
  }
}

}  // namespace
}  // namespace portwick::update
