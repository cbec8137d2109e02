#pragma once
// PC-app update (frames 0xD0-0xD3): the phone offers an installer, the PC asks
// for it in ranges with UPDATE_GET, the phone answers with binary UPDATE_DATA
// frames or an UPDATE_RESULT. The PC itself sends only UPDATE_GET.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::uint8_t UPDATE_OFFER = 0xD0;
inline constexpr std::uint8_t UPDATE_GET = 0xD1;
inline constexpr std::uint8_t UPDATE_DATA = 0xD2;
inline constexpr std::uint8_t UPDATE_RESULT = 0xD3;

inline constexpr std::size_t kUpdateDataHead = 16;         // req_id and offset
inline constexpr std::size_t kUpdateDataMax = 262144;      // file bytes in one UPDATE_DATA
inline constexpr std::uint64_t kUpdateRangeMax = 1048576;  // bytes the PC asks for at once

// Other is "unknown" and the catch-all of every other word; it is written
// "unknown", so a failure the PC cannot name is not reported as an io error.
enum class UpdateCode : std::uint8_t { NoUpdate, Changed, Range, Busy, Io, Other, Unknown = Other };
inline constexpr std::array<std::string_view, 6> kUpdateCodeWords = {"no_update", "changed", "range",
                                                                     "busy",      "io",      "unknown"};

struct UpdateOffer {
  std::uint8_t v = 0;  // the offer's format number
  std::string version;
  std::string name;  // the installer's file name
  std::uint64_t size = 0;
  Bytes sha256;         // length judged by the host
  std::string minisig;  // the signature file
  bool operator==(const UpdateOffer&) const = default;
};
struct UpdateGet {
  std::uint64_t req_id = 0;
  std::string version;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const UpdateGet&) const = default;
};
struct UpdateData {
  std::uint64_t req_id = 0;
  std::uint64_t offset = 0;  // of the first data byte in the file
  Bytes data;                // at most 262,144 bytes
  bool operator==(const UpdateData&) const = default;
};
struct UpdateResult {
  std::uint64_t req_id = 0;
  UpdateCode code = UpdateCode::Other;
  bool operator==(const UpdateResult&) const = default;
};

using UpdateMsg = std::variant<UpdateOffer, UpdateGet, UpdateData, UpdateResult>;

// NotMine outside 0xD0-0xD3. UPDATE_DATA needs flags exactly 0x00 ("update
// data with flags") and 16 to 262,160 payload bytes ("update data length"); the
// other types need the CBOR flag and all their fields. Nothing else is judged
// here. Stateless.
FamilyDecode<UpdateMsg> decode_update_message(const Frame& frame);

// The frame of any variant: CBOR ones with flags 0x01 and keys in table order,
// UPDATE_DATA with flags 0x00 and its binary layout.
Frame encode_update_message(const UpdateMsg& msg);

// The PC's one update frame. Without CAP_UPDATE in peer_caps: 100 "peer does
// not take updates; nothing sent" and write is not called. Otherwise write's
// result.
std::expected<void, ProtocolError> send_update_get(std::uint32_t peer_caps, const UpdateGet& msg,
                                                   const FrameWriter& write);

std::string_view word_of(UpdateCode v);
cbor::Status read_value(cbor::Decoder& d, UpdateCode& out);

}  // namespace velkrin::families
