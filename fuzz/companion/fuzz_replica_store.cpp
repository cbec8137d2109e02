// replica.json as the host loads it at start-up, its bytes the input's. The
// first byte picks the file: the JSON as it is; the JSON sealed for the user
// (with a fixed test key), so that the reader behind the seal sees the
// fuzzer's bytes; or the signature followed by bytes that are no sealed blob.
//
// Loading never fails: what does not unseal or parse leaves a fresh replica
// and the file kept aside, never a replica made of part of it. What it reads
// is what the JSON reader makes of the plaintext, and a replica read back
// after this program writes it (plain and sealed) is the same replica.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "companion/sync/replica_json.h"
#include "companion/sync/replica_store.h"
#include "core/encoding/encoding.h"
#include "fuzz/fuzz_input.h"
#include "platform/testing/memory_file_system.h"

using namespace velkrin;
using namespace velkrin::companion::sync;
namespace fs = std::filesystem;

namespace {

using velkrin::fuzzing::fail;

// A key folder holding a fixed key, made once per process beside the
// system's temporary files and removed at exit.
struct TestProtector {
  fs::path folder;
  StoreSeals seals;

  TestProtector() {
    std::error_code ec;
    folder = fs::temp_directory_path(ec) / ("velkrin-fuzz-protect-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
    {
      std::ofstream key(folder / "protect.key", std::ios::binary);
      const std::string bytes(32, '\x42');
      key.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::permissions(folder / "protect.key", fs::perms::owner_read | fs::perms::owner_write, ec);
    auto protector = platform::UserProtector::create(folder);
    if (!protector) fail("no protector");
    seals = user_store_seals(*protector);
  }
  ~TestProtector() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// Loads from a data folder that does not exist, with the file's bytes
// handed in: nothing on the disk is read, moved or written.
LoadedSyncStore load(const Bytes& file, const StoreSeal& unseal) {
  SyncStoreLoadOptions options;
  options.read = [&file](const fs::path&) -> std::expected<Bytes, std::error_code> { return file; };
  options.retry_delays.clear();
  return load_sync_store("/nonexistent/velkrin-fuzz", unseal, options);
}

bool is_fresh(const Replica& r) {
  return r.device.size() == 32 && encoding::hex_decode(r.device).has_value() && r.streams.empty() &&
         r.clock == Clock{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TestProtector protector;
  if (size == 0) return 0;
  const ByteView plain(data + 1, size - 1);
  const StoreSeal& unseal = protector.seals.unseal;

  Bytes file;
  switch (data[0] % 4) {
    case 0: file.assign(plain.begin(), plain.end()); break;
    case 1: {
      auto sealed = (*protector.seals.seal)(plain);
      if (!sealed) fail("sealing failed");
      append(file, as_bytes(kStoreSignature));
      append(file, *sealed);
      break;
    }
    case 2:
      append(file, as_bytes(kStoreSignature));
      append(file, plain);
      break;
    default: {
      // Sealed, then one byte of the blob changed.
      auto sealed = (*protector.seals.seal)(plain);
      if (!sealed || sealed->empty()) fail("sealing failed");
      (*sealed)[plain.empty() ? 0 : plain[0] % sealed->size()] ^= 0x01;
      append(file, as_bytes(kStoreSignature));
      append(file, *sealed);
      break;
    }
  }

  // Bytes that happen to start with the signature are read as a sealed
  // file, whatever the mode.
  const bool signed_file = file.size() >= kStoreSignature.size() && as_chars(ByteView(file).first(4)) == kStoreSignature;
  const bool opens = !signed_file || data[0] % 4 == 1;
  const auto expected = opens ? replica_from_json(as_chars(plain)) : std::unexpected(std::string("sealed"));

  LoadedSyncStore loaded = load(file, unseal);
  if (expected) {
    if (!(loaded.replica == *expected) || loaded.keep_existing || loaded.set_aside) fail("a readable store not taken");
    // What this program writes reads back as the same replica.
    const std::string text = replica_to_json(loaded.replica);
    auto again = replica_from_json(text);
    if (!again || !(*again == loaded.replica)) fail("written replica reads back different");
    // And what the saver writes, sealed, reads back as it was.
    static platform::testing::MemoryFileSystem files;
    files.clear();
    ReplicaFile saver("/sync/replica.json", protector.seals.seal, false, files);
    if (!saver.save(loaded.replica)) fail("sealing the replica failed");
    auto sealed = files.content("/sync/replica.json");
    if (!sealed) fail("the saver wrote no file");
    if (!(load(*sealed, unseal).replica == loaded.replica)) fail("sealed replica reads back different");
  } else {
    // Nothing of a file that does not read is used; it is kept for the
    // user (here it cannot be moved, so it stays where it is).
    if (!is_fresh(loaded.replica)) fail("a damaged store left a replica that is not fresh");
    if (!loaded.keep_existing && !loaded.set_aside) fail("a damaged store neither kept nor set aside");
  }
  return 0;
}
