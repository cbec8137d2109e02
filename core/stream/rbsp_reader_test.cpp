/*
 * Tests the escape removal and the bit reader with fixed byte strings, bit strings written as
 * text, and data from a BitWriter. The fixed cases cover the edges: unaligned and 32-bit reads,
 * running out of bits, and the longest Exp-Golomb codes. Codes are also cut short at byte
 * boundaries, and a long random mix of fields is read back to check that each read leaves the
 * position right for the next.
 */
#include "core/stream/rbsp_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "core/stream/bit_writer_test_util.h"
#include "core/testing/test_util.h"

namespace velkrin::stream {
namespace {

using stream::testing::BitWriter;
using stream::testing::bits_from_text;
using velkrin::testing::hex;
using stream::testing::unhex_spaced;

// The reader builds its errors from ErrorCode::MalformedFrame, so comparing with these also ties
// that code to 101.
const wire::ProtocolError kOutOfBits = wire::error_new(101, "rbsp: out of bits");
const wire::ProtocolError kUeTooLong = wire::error_new(101, "rbsp: ue too long");

// The rows 0003 and 000003 mark the threshold: after one zero the 03 stays, after two it goes,
// even as the last byte.
TEST(UnescapeRbsp, DropsEmulationPreventionBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"00000301", "000001"},
      {"00000003", "000000"},
      {"0003", "0003"},
      {"", ""},
      {"000003", "0000"},
      {"00000303", "000003"},          // the count restarts after a dropped byte
      {"0000030000030000", "00000000 0000"},  // consecutive escapes
      {"000000000003", "0000000000"},
      {"00000304ff", "000004ff"},      // any byte after 00 00 03 stays
      {"ab000003", "ab0000"},
      {"0100000302", "01000002"},
  };
  for (const auto& [in, want] : cases) {
    std::string w = want;
    std::erase(w, ' ');
    EXPECT_EQ(hex(unescape_rbsp(unhex_spaced(in)).bytes()), w) << in;
    EXPECT_EQ(unescape_rbsp(unhex_spaced(in)).bit_position(), 0u);
  }
}

TEST(RbspReader, ReadsBitsMostSignificantFirst) {
  // a5 is 1010 0101: the first bit is 1, the next three are 010, and the eight after them join the
  // low half of a5 to the high half of 0f.
  RbspReader r = unescape_rbsp(unhex_spaced("a5 0f 3c c3 81"));
  EXPECT_EQ(r.read_bit().value(), 1u);
  EXPECT_EQ(r.read_bits(3).value(), 0b010u);
  EXPECT_EQ(r.read_bits(8).value(), 0x50u);  // across a byte boundary
  EXPECT_EQ(r.read_bits(1).value(), 1u);
  // 13 bits are gone by now, so these 27 use up the 40 that were there and the next read has to
  // fail.
  EXPECT_EQ(r.read_bits(27).value(), 0b111'0011'1100'1100'0011'1000'0001u & 0x7FFFFFFu);
  EXPECT_EQ(r.bits_left(), 0u);
  EXPECT_EQ(r.read_bit().error(), kOutOfBits);

  RbspReader full = unescape_rbsp(unhex_spaced("deadbeef01"));
  EXPECT_EQ(full.read_bits(32).value(), 0xdeadbeefu);
  EXPECT_EQ(full.read_bits(4).value(), 0u);
  // The failed read gives up the 4 remaining bits; they are not kept for a shorter read.
  EXPECT_EQ(full.read_bits(5).error(), kOutOfBits);  // 4 left
  EXPECT_EQ(full.bits_left(), 0u);

  RbspReader odd = unescape_rbsp(unhex_spaced("ffffffffff"));
  EXPECT_TRUE(odd.skip_bits(3));
  EXPECT_EQ(odd.read_bits(32).value(), 0xffffffffu);  // unaligned, full width
  // A bad count is refused before the position is touched, so it is still 3 + 32 = 35 afterwards,
  // unlike after a read that runs out.
  EXPECT_EQ(odd.read_bits(0).error(), wire::error_new(101, "rbsp: bad bit count"));
  EXPECT_EQ(odd.read_bits(33).error(), wire::error_new(101, "rbsp: bad bit count"));
  EXPECT_EQ(odd.bit_position(), 35u);
  EXPECT_EQ(odd.skip_bits(6).error(), kOutOfBits);
  EXPECT_EQ(odd.bits_left(), 0u);

  RbspReader empty = unescape_rbsp({});
  EXPECT_EQ(empty.read_bit().error(), kOutOfBits);
  EXPECT_EQ(empty.read_ue().error(), kOutOfBits);
  // Skipping nothing succeeds even at the end, although reading 0 bits is an error.
  EXPECT_TRUE(empty.skip_bits(0));
}

// A row has either a value and a null error, or no value and a pointer to the expected error.
struct UeCase {
  std::string bits;
  std::optional<std::uint32_t> value;
  const wire::ProtocolError* error;
};

TEST(RbspReader, ExpGolombUnsigned) {
  // 31 zeros, the marker and a 31-bit suffix make a 63-bit code. A suffix of zeros gives 2^31 - 1,
  // one of ones gives 2^32 - 2.
  const std::string z31(31, '0');
  const std::string o31(31, '1');
  const UeCase cases[] = {
      {"1", 0u, nullptr},
      {"010", 1u, nullptr},
      {"011", 2u, nullptr},
      {"00100", 3u, nullptr},
      {"00111", 6u, nullptr},
      {"0001000", 7u, nullptr},
      // 31 leading zeros: the largest lengths a reader takes.
      {z31 + "1" + z31, 0x7FFFFFFFu, nullptr},
      {z31 + "1" + o31, 0xFFFFFFFEu, nullptr},
      {z31 + "0" + "1" + o31 + "1", std::nullopt, &kUeTooLong},
      {std::string(40, '0'), std::nullopt, &kUeTooLong},
      // Byte-aligned inputs, so no padding bit completes the code.
      {std::string(24, '0'), std::nullopt, &kOutOfBits},
      {z31 + "1", std::nullopt, &kOutOfBits},
      {"00000001", std::nullopt, &kOutOfBits},
  };
  for (const auto& c : cases) {
    RbspReader r(bits_from_text(c.bits));
    const auto got = r.read_ue();
    if (c.value) {
      ASSERT_TRUE(got) << c.bits.size() << " bits: " << got.error().display();
      EXPECT_EQ(*got, *c.value) << c.bits;
    } else {
      ASSERT_FALSE(got) << c.bits;
      EXPECT_EQ(got.error(), *c.error) << c.bits;
    }
  }
}

// Cuts inside a code (in the zeros, at the marker, in the suffix) fail with
// "rbsp: out of bits", never a value.
TEST(RbspReader, TruncatedExpGolombFails) {
  for (const std::uint64_t v : {1ull, 6ull, 254ull, 65535ull, 0xFFFFFFFEull}) {
    BitWriter w;
    w.ue(v);
    const Bytes full = w.bytes();
    // Cut 0 is an empty reader. The code for 65535 takes 33 bits, so its cut at 4 bytes lacks just
    // the last bit of the suffix.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      // Whole bytes of the code with the rest missing; the padding bits of
      // the last byte would otherwise complete the code.
      RbspReader r(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
      EXPECT_EQ(r.read_ue().error(), kOutOfBits) << v << " cut " << cut;
    }
    RbspReader r(full);
    EXPECT_EQ(r.read_ue().value(), v);
  }
}

// The last two rows are the ends of the range, 2^31 - 1 with either sign; -2^31 has no code that
// read_ue accepts.
TEST(RbspReader, ExpGolombSigned) {
  const std::pair<std::uint64_t, std::int32_t> cases[] = {
      {0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, -2},
      {0xFFFFFFFDull, 0x7FFFFFFF}, {0xFFFFFFFEull, -0x7FFFFFFF},
  };
  for (const auto& [k, want] : cases) {
    BitWriter w;
    w.ue(k);
    RbspReader r(w.bytes());
    EXPECT_EQ(r.read_se().value(), want) << k;
  }
  BitWriter too_long;
  // The 32nd zero stops read_ue before the marker, and read_se must pass that error on unchanged.
  too_long.zeros(32).bit(true).zeros(32);
  RbspReader r(too_long.bytes());
  EXPECT_EQ(r.read_se().error(), kUeTooLong);
}

// Mixed fields written by one writer come back in order.
TEST(RbspReader, RoundTripsMixedFields) {
  // The fixed seed gives the same fields on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  enum Kind { kBits, kUe, kSe };
  struct Field {
    Kind kind;
    unsigned n;
    std::uint64_t u;
    std::int64_t s;
  };
  std::vector<Field> fields;
  BitWriter w;
  for (int i = 0; i < 2000; ++i) {
    const Kind kind = static_cast<Kind>(rng() % 3);
    const unsigned width = 1 + static_cast<unsigned>(rng() % 32);
    // Keeps the top `width` bits of the draw, so u fits its field. With width from 1 to 32 the
    // shift stays between 32 and 63, below the 64 that would be undefined.
    const std::uint64_t u = rng() >> (64 - width);
    if (kind == kBits) {
      fields.push_back({kind, width, u, 0});
      w.bits(u, width);
    } else if (kind == kUe) {
      // A 32-bit draw can be 0xFFFFFFFF, one above the largest value read_ue can return.
      const std::uint64_t v = std::min<std::uint64_t>(u, 0xFFFFFFFEull);
      fields.push_back({kind, 0, v, 0});
      w.ue(v);
    } else {
      // u >> 1 is at most 2^31 - 1, so both signs stay within what read_se can return.
      const std::int64_t v = static_cast<std::int64_t>(u >> 1) * ((rng() & 1) ? 1 : -1);
      fields.push_back({kind, 0, 0, v});
      w.se(v);
    }
  }
  RbspReader r(w.bytes());
  // The reads must follow the order and kinds of the writes, since nothing in the bits tells where
  // a field ends or what it is.
  for (const auto& f : fields) {
    if (f.kind == kBits) {
      ASSERT_EQ(r.read_bits(f.n).value(), f.u);
    } else if (f.kind == kUe) {
      ASSERT_EQ(r.read_ue().value(), f.u);
    } else {
      ASSERT_EQ(r.read_se().value(), f.s);
    }
  }
  EXPECT_EQ(r.bit_position(), w.size_bits());
}

}  // namespace
}  // namespace velkrin::stream
