/*
 * Checks the body decoders and encoders against hand-built CBOR and expected hex. The builders at
 * the top assemble an offer from already encoded values, so a test can swap one field for a wrong
 * type, length or range while the rest stays valid. The tables wrap such bodies in a Frame and go
 * through decode_core_message, which picks the decoder by frame type and looks at the flags; the
 * body decoders are called directly where only their fields matter. The encoder test compares
 * exact payload bytes first, then feeds two encoded frames back through the decoder.
 */
#include "core/wire/transfer_messages.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/protocol_expect.h"
#include "core/testing/test_util.h"
#include "core/wire/core_message.h"

namespace velkrin::wire {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::fails_with;
using velkrin::testing::hex;
const auto M = ErrorCode::MalformedFrame;

// Encoded values for one file entry, valid as they stand. mime and mtime have three states:
// nullopt leaves the key out of the map, cb::null() writes the key with a null, and other bytes
// are written as given.
struct MetaFields {
  Bytes file_id = cb::b(16, 0xF1);
  Bytes name = cb::t("a.txt");
  Bytes size = cb::u(5);
  std::optional<Bytes> mime;
  std::optional<Bytes> mtime;
  Bytes chunk = cb::u(kChunkSize);
};

// Gives a map of four to six entries, in the key order encode_offer uses. Nothing is checked here,
// so a broken value reaches the decoder unchanged.
Bytes meta(const MetaFields& f) {
  std::vector<cb::Entry> e = {{"file_id", f.file_id}, {"name", f.name}, {"size", f.size}};
  if (f.mime) e.emplace_back("mime", *f.mime);
  if (f.mtime) e.emplace_back("mtime_ms", *f.mtime);
  e.emplace_back("chunk_size", f.chunk);
  return cb::map_of(e);
}

// The array header announces files.size() items and raw() appends them as they are, so an element
// need not be a file map: the "file not a map" row passes a bare integer.
Bytes offer_of(const std::vector<Bytes>& files) {
  cbor::Encoder e;
  e.map(2).key("transfer_id").bytes(Bytes(16, 0x7A)).key("files").array(files.size());
  for (const auto& f : files) e.raw(f);
  return e.take();
}

// A default entry with one field replaced, so that a refusal can only come from that field. The
// next two helpers work the same way.
MetaFields with_name(Bytes name) {
  MetaFields f;
  f.name = std::move(name);
  return f;
}
MetaFields with_size(std::uint64_t size) {
  MetaFields f;
  f.size = cb::u(size);
  return f;
}
MetaFields with_chunk(std::uint64_t chunk) {
  MetaFields f;
  f.chunk = cb::u(chunk);
  return f;
}

TEST(OfferDecode, Checks) {
  struct Case {
    const char* name;
    Bytes body;
    ErrorCode code;  // Ok: decodes
    const char* msg;
  };
  // These two entries break two rules at once, and the message that comes back shows which check
  // ran first: name before chunk size, chunk size before size. Reordering the decoder's checks
  // fails these rows even though the input is still refused.
  MetaFields bad_name_and_chunk = with_name(cb::t(""));
  bad_name_and_chunk.chunk = cb::u(1);
  MetaFields bad_chunk_and_size = with_chunk(1);
  bad_chunk_and_size.size = cb::u(1ull << 63);
  // A null mime and a time before 1970 are both valid; the signed mtime_ms must keep its minus
  // sign.
  MetaFields nullables;
  nullables.mime = cb::null();
  nullables.mtime = cb::i(-1000);
  // The same 16 bytes may come as an array instead of a byte string; a byte string of 15 is
  // refused below, so the length still counts.
  MetaFields array_id;
  array_id.file_id = cb::byte_array(16);
  MetaFields short_id;
  short_id.file_id = cb::b(15, 1);
  // Sizes up to 2^63 - 1 pass, 2^63 to 2^64 - 2 are too large, and 2^64 - 1 passes again because
  // it is kStreamSize. A chunk size of 2^32 does not fit the 32-bit field, so it fails as a CBOR
  // error before the chunk size is compared. The NUL name needs its explicit length of 3, or the
  // string would end after "a".
  const Case cases[] = {
      {"one file", offer_of({meta({})}), ErrorCode::Ok, nullptr},
      {"no files", offer_of({}), M, "bad file count"},
      {"name 1024", offer_of({meta(with_name(cb::t(std::string(1024, 'n'))))}), ErrorCode::Ok, nullptr},
      {"name 1025", offer_of({meta(with_name(cb::t(std::string(1025, 'n'))))}), M, "bad file name"},
      {"empty name", offer_of({meta(with_name(cb::t("")))}), M, "bad file name"},
      {"name with NUL", offer_of({meta(with_name(cb::t(std::string("a\0b", 3))))}), M, "bad file name"},
      {"chunk 1 MiB", offer_of({meta(with_chunk(1048576))}), M, "unsupported chunk size"},
      {"chunk 8 MiB", offer_of({meta(with_chunk(8388608))}), M, "unsupported chunk size"},
      {"chunk 2^32", offer_of({meta(with_chunk(4294967296))}), M, "cbor: ..."},
      {"size 2^63 - 1", offer_of({meta(with_size((1ull << 63) - 1))}), ErrorCode::Ok, nullptr},
      {"size 2^63", offer_of({meta(with_size(1ull << 63))}), ErrorCode::FileTooLarge, "size"},
      {"size 2^64 - 2", offer_of({meta(with_size(UINT64_MAX - 1))}), ErrorCode::FileTooLarge, "size"},
      {"stream size", offer_of({meta(with_size(UINT64_MAX))}), ErrorCode::Ok, nullptr},
      {"second file bad", offer_of({meta({}), meta(with_name(cb::t("")))}), M, "bad file name"},
      {"name before chunk", offer_of({meta(bad_name_and_chunk)}), M, "bad file name"},
      {"chunk before size", offer_of({meta(bad_chunk_and_size)}), M, "unsupported chunk size"},
      {"nullables", offer_of({meta(nullables)}), ErrorCode::Ok, nullptr},
      {"id as array", offer_of({meta(array_id)}), ErrorCode::Ok, nullptr},
      {"id 15 bytes", offer_of({meta(short_id)}), M, "cbor: ..."},
      {"file not a map", offer_of({cb::u(1)}), M, "cbor: ..."},
      {"files not an array", cb::map({{"transfer_id", cb::b(16, 1)}, {"files", cb::u(1)}}), M, "cbor: ..."},
      {"missing name", offer_of({cb::map({{"file_id", cb::b(16, 1)}, {"size", cb::u(1)}, {"chunk_size", cb::u(kChunkSize)}})}),
       M, "cbor: ..."},
      {"missing files", cb::map({{"transfer_id", cb::b(16, 1)}}), M, "cbor: missing field \"files\""},
  };
  for (const auto& c : cases) {
    auto r = decode_core_message(Frame{c.body, 0x20, kFlagCbor});
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    if (c.code == ErrorCode::Ok)
      EXPECT_TRUE(r) << c.name << ": " << r.error().debug();
    else
      EXPECT_TRUE(fails_with(r, c.code, c.msg)) << c.name;
  }
  // Decoded again without the frame, to look at the fields: a null mime reads as absent, and so
  // does an mtime_ms whose key is missing.
  auto r = decode_offer_body(offer_of({meta(nullables)}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->files[0].mime);
  EXPECT_EQ(r->files[0].mtime_ms, -1000);
  EXPECT_FALSE(decode_offer_body(offer_of({meta({})}))->files[0].mtime_ms);
}

TEST(OfferDecode, FileCountLimit) {
  // The entries are identical, so this also shows that the decoder accepts a repeated file id;
  // only the count decides, with 10000 let through and 10001 refused.
  const Bytes one = meta({});
  std::vector<Bytes> files(10000, one);
  EXPECT_TRUE(decode_offer_body(offer_of(files)));
  files.push_back(one);
  EXPECT_TRUE(fails_with(decode_offer_body(offer_of(files)), M, "bad file count"));
}

TEST(AcceptDecode, ResumeRules) {
  struct Case {
    const char* name;
    std::vector<cb::Entry> extra;
    std::uint64_t offset;
    ErrorCode code;
    const char* msg;
  };
  const char* iff = "last_chunk_hash must be present iff resume_offset > 0";
  // A hash of 31 bytes gets the same message as a missing one. Alignment is checked before the
  // hash rule: UINT64_MAX without a hash breaks both, since it lies one byte below a multiple of
  // kChunkSize, and is answered with BadOffset.
  const Case cases[] = {
      {"start, no hash", {}, 0, ErrorCode::Ok, nullptr},
      {"start, null hash", {{"last_chunk_hash", cb::null()}}, 0, ErrorCode::Ok, nullptr},
      {"start with hash", {{"last_chunk_hash", cb::b(32, 1)}}, 0, M, iff},
      {"resume, 32", {{"last_chunk_hash", cb::b(32, 1)}}, kChunkSize, ErrorCode::Ok, nullptr},
      {"resume, 31", {{"last_chunk_hash", cb::b(31, 1)}}, kChunkSize, M, iff},
      {"resume, null", {{"last_chunk_hash", cb::null()}}, kChunkSize, M, iff},
      {"resume, none", {}, 2 * kChunkSize, M, iff},
      {"misaligned with hash", {{"last_chunk_hash", cb::b(32, 1)}}, 100, ErrorCode::BadOffset,
       "resume offset not chunk aligned"},
      {"misaligned near the top", {}, UINT64_MAX, ErrorCode::BadOffset, "resume offset not chunk aligned"},
  };
  for (const auto& c : cases) {
    std::vector<cb::Entry> e = {{"file_id", cb::b(16, 2)}, {"resume_offset", cb::u(c.offset)}};
    e.insert(e.end(), c.extra.begin(), c.extra.end());
    auto r = decode_core_message(Frame{cb::map_of(e), 0x21, kFlagCbor});
    if (c.code == ErrorCode::Ok)
      EXPECT_TRUE(r) << c.name << ": " << r.error().debug();
    else
      EXPECT_TRUE(fails_with(r, c.code, c.msg)) << c.name;
  }
}

TEST(FileResultDecode, RejectDoneCancelAndHashes) {
  const Bytes ok305 = cb::map({{"file_id", cb::b(16, 3)}, {"code", cb::u(305)}});
  // The three types share one body layout and differ only in the kind they decode to. std::get
  // throws if the decoder picked another kind. A type added to this list needs its own line below,
  // or fr stays null and is dereferenced.
  for (std::uint8_t type : {0x22, 0x26, 0x27}) {
    auto r = decode_core_message(Frame{ok305, type, kFlagCbor});
    ASSERT_TRUE(r) << int(type);
    const FileResult* fr = nullptr;
    if (type == 0x22) fr = &std::get<Reject>(*r);
    if (type == 0x26) fr = &std::get<FileDone>(*r);
    if (type == 0x27) fr = &std::get<Cancel>(*r);
    EXPECT_EQ(fr->code, ErrorCode::Cancelled);
    EXPECT_FALSE(fr->reason);
    EXPECT_FALSE(fr->detail);
    // 310 is no known code, so it is refused while the CBOR is read rather than carried on as a
    // number.
    auto bad = decode_core_message(Frame{cb::map({{"file_id", cb::b(16, 3)}, {"code", cb::u(310)}}), type, kFlagCbor});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("cbor: "));
    EXPECT_NE(bad.error().message().find("unknown error code 310"), std::string_view::npos);
    EXPECT_TRUE(fails_with(decode_core_message(Frame{ok305, type, 0}), M, "missing CBOR flag"));
  }
  auto full = decode_file_result_body(cb::map({{"file_id", cb::b(16, 3)}, {"code", cb::u(307)},
                                               {"reason", cb::t("no_space")}, {"detail", cb::null()}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reason, "no_space");
  EXPECT_FALSE(full->detail);

  EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({{"file_id", cb::b(16, 3)}, {"index", cb::u(0)},
                                                            {"hash", cb::b(31, 1)}}),
                                                   0x24, kFlagCbor}),
                         M, "cbor: ..."));
  EXPECT_TRUE(decode_core_message(
      Frame{cb::map({{"file_id", cb::b(16, 3)}, {"index", cb::u(0)}, {"hash", cb::b(32, 1)}}), 0x24, kFlagCbor}));
  EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({{"file_id", cb::b(16, 3)}, {"size", cb::u(0)}}), 0x25,
                                                   kFlagCbor}),
                         M, "cbor: missing field \"blake3\""));
}

TEST(DataDecode, RawLayout) {
  struct Case {
    const char* name;
    std::size_t len;
    std::uint64_t offset;
    ErrorCode code;
    const char* msg;
  };
  // The largest payload is 24 + 262144 = 262168 bytes. At offset UINT64_MAX a single file byte
  // would wrap the end past 64 bits, while an empty slice there still fits.
  const Case cases[] = {
      {"24 bytes", 24, 7, ErrorCode::Ok, nullptr},
      {"23 bytes", 23, 0, M, "short DATA"},
      {"0 bytes", 0, 0, M, "short DATA"},
      {"largest", 262168, 0, ErrorCode::Ok, nullptr},
      {"too large", 262169, 0, ErrorCode::FrameTooLarge, "DATA slice too large"},
      {"overflow", 25, UINT64_MAX, M, "offset overflow"},
      {"end of range", 24, UINT64_MAX, ErrorCode::Ok, nullptr},
  };
  FileId id{};
  for (std::size_t k = 0; k < 16; ++k) id[k] = static_cast<std::uint8_t>(k + 1);
  for (const auto& c : cases) {
    Bytes payload(c.len, 0xEE);
    // Shorter payloads have no room for the head, and copying it would write past their end.
    if (c.len >= 24) {
      const auto head = data_head(id, c.offset);
      std::copy(head.begin(), head.end(), payload.begin());
    }
    // Both flag values must give the same outcome, because a Data payload is raw and its flags are
    // not looked at.
    for (std::uint8_t flags : {0, 1}) {
      auto r = decode_core_message(Frame{payload, 0x23, flags});
      if (c.code != ErrorCode::Ok) {
        EXPECT_TRUE(fails_with(r, c.code, c.msg)) << c.name;
        continue;
      }
      ASSERT_TRUE(r) << c.name;
      const auto& d = std::get<Data>(*r);
      EXPECT_EQ(d.file_id, id);
      EXPECT_EQ(d.offset, c.offset);
      EXPECT_EQ(d.data.size(), c.len - 24);
    }
  }
  // Eight different offset bytes show the order on the wire: most significant first.
  const Frame f = encode_data(id, 0x0102030405060708, to_bytes("xyz"));
  EXPECT_EQ(f.type, 0x23);
  EXPECT_EQ(f.flags, 0x00);
  EXPECT_EQ(hex(f.payload), "0102030405060708090a0b0c0d0e0f10" "0102030405060708" "78797a");
}

FileId id16() {
  FileId f{};
  for (std::size_t k = 0; k < 16; ++k) f[k] = static_cast<std::uint8_t>(k);
  return f;
}
Hash32 h32() {
  Hash32 h{};
  for (std::size_t k = 0; k < 32; ++k) h[k] = static_cast<std::uint8_t>(k);
  return h;
}
// 0x50 is a CBOR byte string of length 16 (0x40 + 16). At 32 bytes the length no longer fits the
// first byte, so the hash starts with 0x58 and then 0x20.
constexpr const char* kId16 = "50" "000102030405060708090a0b0c0d0e0f";  // bytes(16)
constexpr const char* kH32 = "5820" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(TransferEncode, GoldenBytes) {
  // Starts at 0x10, so the transfer id cannot be mistaken for id16() in the hex.
  TransferId tid{};
  for (std::size_t k = 0; k < 16; ++k) tid[k] = static_cast<std::uint8_t>(16 + k);
  const FileMeta plain{id16(), "a.txt", 5, std::nullopt, std::nullopt, static_cast<std::uint32_t>(kChunkSize)};
  const Frame offer = encode_offer(tid, std::span<const FileMeta>(&plain, 1));
  EXPECT_EQ(offer.type, 0x20);
  EXPECT_EQ(offer.flags, 0x01);
  EXPECT_EQ(hex(offer.payload), std::string("a2")                                            // map(2)
                                    + "6b7472616e736665725f6964" "50101112131415161718191a1b1c1d1e1f"  // "transfer_id"
                                    + "6566696c6573" "81"                                   // "files": array(1)
                                    + "a6"                                                  // map(6)
                                    + "6766696c655f6964" + kId16                            // "file_id"
                                    + "646e616d65" "65612e747874"                           // "name": "a.txt"
                                    + "6473697a65" "05"                                     // "size": 5
                                    + "646d696d65" "f6"                                     // "mime": null
                                    + "686d74696d655f6d73" "f6"                             // "mtime_ms": null
                                    + "6a6368756e6b5f73697a65" "1a00400000");               // "chunk_size": 4194304
  // CBOR stores a negative n as -1 - n, so -1000 becomes 999, which is 0x03e7 behind the head byte
  // 0x39.
  const FileMeta full{id16(), "b", kStreamSize, "image/png", -1000, static_cast<std::uint32_t>(kChunkSize)};
  const std::string full_hex = hex(encode_offer(tid, std::span<const FileMeta>(&full, 1)).payload);
  EXPECT_NE(full_hex.find("6473697a65" "1bffffffffffffffff"), std::string::npos);       // "size": 2^64 - 1
  EXPECT_NE(full_hex.find("646d696d65" "69696d6167652f706e67"), std::string::npos);     // "mime": "image/png"
  EXPECT_NE(full_hex.find("686d74696d655f6d73" "3903e7"), std::string::npos);           // "mtime_ms": -1000

  // Without a hash the key is left out and the map shrinks to two entries; no null is written,
  // unlike mime and mtime_ms in an offer.
  EXPECT_EQ(hex(encode_accept(id16(), 0, std::nullopt).payload),
            std::string("a2") + "6766696c655f6964" + kId16 + "6d726573756d655f6f6666736574" "00");
  const Hash32 h = h32();
  EXPECT_EQ(hex(encode_accept(id16(), kChunkSize, Bytes(h.begin(), h.end())).payload),
            std::string("a3") + "6766696c655f6964" + kId16 + "6d726573756d655f6f6666736574" "1a00400000" +
                "6f6c6173745f6368756e6b5f68617368" + kH32);

  const Frame done = encode_file_result(FileResult{id16(), ErrorCode::Ok, {}, {}});
  EXPECT_EQ(done.type, 0x26);
  EXPECT_EQ(hex(done.payload), std::string("a2") + "6766696c655f6964" + kId16 + "64636f6465" "00");
  // Io is 307, or 0x0133, hence 19 0133 in the expected bytes. Reject and Cancel must give the
  // same payload and differ only in frame type.
  const FileResult failed{id16(), ErrorCode::Io, "no_space", "write: disk full"};
  const std::string failed_hex = std::string("a4") + "6766696c655f6964" + kId16 + "64636f6465" "190133" +
                                 "66726561736f6e" "686e6f5f7370616365" +                   // "reason": "no_space"
                                 "6664657461696c" "7077726974653a206469736b2066756c6c";    // "detail": ...
  EXPECT_EQ(hex(encode_reject(failed).payload), failed_hex);
  EXPECT_EQ(encode_reject(failed).type, 0x22);
  EXPECT_EQ(hex(encode_cancel(failed).payload), failed_hex);
  EXPECT_EQ(encode_cancel(failed).type, 0x27);
  // The first byte counts the entries: file_id, code and detail make three, so a missing reason
  // does not drop the detail.
  EXPECT_EQ(encode_cancel(FileResult{id16(), ErrorCode::Cancelled, {}, "only detail"}).payload[0], 0xa3);

  EXPECT_EQ(hex(encode_chunk_hash(ChunkHash{id16(), 3, h}).payload),
            std::string("a3") + "6766696c655f6964" + kId16 + "65696e646578" "03" + "6468617368" + kH32);
  // 12582912 is three chunks, 0x00c00000, written in four bytes behind 0x1a.
  EXPECT_EQ(hex(encode_file_end(FileEnd{id16(), 12582912, h}).payload),
            std::string("a3") + "6766696c655f6964" + kId16 + "6473697a65" "1a00c00000" + "66626c616b6533" + kH32);

  // Everything the PC writes reads back as what it wrote.
  auto back = decode_core_message(encode_offer(tid, std::span<const FileMeta>(&full, 1)));
  // Whole frames go back in, so the type and flags set by the encoder are tested along with the
  // body.
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Offer>(*back).files.at(0), full);
  auto rj = decode_core_message(encode_reject(failed));
  ASSERT_TRUE(rj);
  EXPECT_EQ(static_cast<const FileResult&>(std::get<Reject>(*rj)), failed);
}

}  // namespace
}  // namespace velkrin::wire
