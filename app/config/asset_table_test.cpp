/*
 * Checks the embedded front end against the files in the source tree's web/ folder. One helper
 * scans that folder for the keys the table must hold and another reads a file's raw bytes; the
 * tests compare what the table and serve_asset give with both, so a table built from other
 * contents fails. Script hashes are computed afresh from disk with OpenSSL. The tests of key
 * parsing and content types need neither the table nor the disk.
 */
#include "app/config/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace velkrin::app {
namespace {

const std::filesystem::path kWeb = std::filesystem::path(VELKRIN_SOURCE_DIR) / "web";

std::string read(const std::filesystem::path& p) {
  // Binary mode keeps line endings untouched on Windows, so comparisons are byte for byte. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the pages load, as it lies in web/: the three pages, the scripts and
// style sheets, the message catalogs.
std::set<std::string> front_end_on_disk() {
  std::set<std::string> keys;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kWeb)) {
    // The generic form uses "/" on every platform, which the prefix tests below and the table's
    // keys rely on.
    const auto rel = std::filesystem::relative(e.path(), kWeb).generic_string();
    const auto ext = e.path().extension();
    // Pages count only directly in web/, the other kinds at any depth below their folder:
    // "assets/a/b.js" is taken, "sub/x.html" is not.
    const bool page = rel.find('/') == std::string::npos && ext == ".html";
    const bool asset = rel.starts_with("assets/") && (ext == ".js" || ext == ".css");
    const bool locale = rel.starts_with("locales/") && ext == ".json";
    if (page || asset || locale) keys.insert("/" + rel);
  }
  return keys;
}

std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(AssetTable, HoldsEveryFileThePagesLoadAsItIsOnDisk) {
  const auto table = AssetTable::embedded();
  const auto on_disk = front_end_on_disk();
  const auto keys = table.keys();
  // Comparing sets works both ways: a file missing from the table fails, and so does a key with no
  // file.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk);
  // Without this, an empty scan and an empty table would agree and the test would pass.
  ASSERT_TRUE(on_disk.contains("/index.html"));
  for (const auto& key : on_disk) {
    const auto bytes = table.get_asset(key);
    ASSERT_TRUE(bytes) << key;
    // The leading "/" is dropped because joining an absolute path to kWeb would discard kWeb.
    EXPECT_EQ(str(*bytes), read(kWeb / key.substr(1))) << key;
  }
  // Keys are exact: no other spelling finds a file.
  for (const char* miss : {"/INDEX.html", "index.html", "/index.html/", "/assets/../index.html", ""}) {
    EXPECT_FALSE(table.get_asset(miss)) << miss;
  }
}

TEST(AssetTable, PagesNameTheSha256OfEveryScript) {
  std::vector<std::string> expected;
  for (const auto& key : front_end_on_disk()) {
    if (!key.ends_with(".js")) continue;
    const std::string data = read(kWeb / key.substr(1));
    unsigned char digest[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr), 1);
    // 32 bytes encode to 44 characters plus the zero byte EVP_EncodeBlock appends, which the
    // string conversion below needs to find the end.
    unsigned char b64[48];
    EVP_EncodeBlock(b64, digest, 32);
    expected.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
  }
  // The scan yields hashes in key order, while the table gives them sorted.
  std::sort(expected.begin(), expected.end());
  const auto table = AssetTable::embedded();
  for (const char* page : {"/index.html", "/mirror.html", "/laser.html"}) {
    EXPECT_EQ(table.script_hashes(page), expected) << page;
  }
  // The first key is in the table but is no page; the second looks like a page but is not in the
  // table.
  EXPECT_TRUE(table.script_hashes("/assets/main.js").empty());
  EXPECT_TRUE(table.script_hashes("/nothing.html").empty());
  // 8 characters of "'sha256-", 44 of Base64 and the closing quote make 53.
  for (const auto& h : expected) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetTable, RequestTargetsBecomeKeys) {
  // The query is cut before the path is split, so the slash in "/x?y/z" adds no component. ".." is
  // kept as an ordinary component, not resolved.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "/index.html"},      {"/", "/"},
      {"", "/"},                           {"/mirror.html?stream=x", "/mirror.html"},
      {"/laser.html#top", "/laser.html"},  {"//assets///main.css", "/assets/main.css"},
      {"/a/b/", "/a/b"},                   {"/x?y/z", "/x"},
      {"/assets/../index.html", "/assets/../index.html"},
  };
  for (const auto& [target, key] : cases) EXPECT_EQ(asset_key_for_target(target), key) << target;
}

TEST(AssetTable, EveryTargetThatNamesNoFileServesTheMainPage) {
  const auto table = AssetTable::embedded();
  // "/index" and "/mirror?stream=x" are found by adding ".html". "/ASSETS/main.css" and
  // "/assets/../laser.html" match no key, since case counts and ".." stays, so they get the main
  // page.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"/index", "/index.html"},
      {"/mirror.html?stream=x", "/mirror.html"},
      {"/mirror?stream=x", "/mirror.html"},
      {"/assets/main.css", "/assets/main.css"},
      {"/locales/de.json", "/locales/de.json"},
      {"/settings", "/index.html"},
      {"/settings/deeper?q=1", "/index.html"},
      {"/ASSETS/main.css", "/index.html"},
      {"/assets/../laser.html", "/index.html"},
  };
  for (const auto& [target, key] : cases) {
    const auto served = serve_asset(table, target);
    ASSERT_TRUE(served) << target;
    EXPECT_EQ(served->key, key) << target;
    EXPECT_EQ(str(served->bytes), read(kWeb / std::string(key).substr(1))) << target;
  }
}

TEST(AssetTable, ContentTypes) {
  EXPECT_EQ(asset_content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/main.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/media.css"), "text/css; charset=utf-8");
  EXPECT_EQ(asset_content_type("/locales/de.json"), "application/json");
  // A key without an extension gets the generic binary type.
  EXPECT_EQ(asset_content_type("/unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace velkrin::app
