#pragma once
// PC browsing (frames 0x98-0x9F): the phone lists the shared folders (roots),
// reads a folder page by page, searches and fetches files; the PC answers each
// request with one reply carrying the request's req_id. The codec covers both
// directions; the PC itself only sends replies.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::uint8_t BROWSE_ROOTS_REQUEST = 0x98;
inline constexpr std::uint8_t BROWSE_ROOTS_REPLY = 0x99;
inline constexpr std::uint8_t BROWSE_LIST_REQUEST = 0x9A;
inline constexpr std::uint8_t BROWSE_LISTING_PAGE = 0x9B;
inline constexpr std::uint8_t BROWSE_SEARCH_REQUEST = 0x9C;
inline constexpr std::uint8_t BROWSE_FETCH_REQUEST = 0x9D;
inline constexpr std::uint8_t BROWSE_FETCH_ACCEPTED = 0x9E;
inline constexpr std::uint8_t BROWSE_ERROR = 0x9F;

// Limits a receiver of replies enforces.
inline constexpr std::size_t kBrowseRootsMax = 64;
inline constexpr std::size_t kBrowseRootIdMax = 64;
inline constexpr std::size_t kBrowseRootNameMax = 255;
inline constexpr std::size_t kBrowseEntriesMax = 500;
inline constexpr std::size_t kBrowseThumbMax = 24576;  // 24 KiB
// Defaults of absent request fields.
inline constexpr std::uint32_t kBrowseListLimit = 200;
inline constexpr std::uint32_t kBrowseSearchLimit = 100;

// Each has a catch-all that every other word decodes to, written with its word.
enum class SortKey : std::uint8_t { Name, Date, Size, Kind, Unknown };
inline constexpr std::array<std::string_view, 5> kSortKeyWords = {"name", "date", "size", "kind", "unknown"};
enum class EntryKind : std::uint8_t { Dir, File, Other };
inline constexpr std::array<std::string_view, 3> kEntryKindWords = {"dir", "file", "other"};
enum class BrowseErrorCode : std::uint8_t {
  Denied,
  NotShared,
  NotFound,
  Outside,
  NotAFolder,
  NotAFile,
  TooLarge,
  Busy,
  BadRequest,
  Io,
  Unknown
};
inline constexpr std::array<std::string_view, 11> kBrowseErrorWords = {
    "denied",    "not_shared", "not_found",   "outside", "not_a_folder", "not_a_file",
    "too_large", "busy",       "bad_request", "io",      "unknown"};

struct Root {           // one shared folder
  std::string id;       // 1 to 64 token bytes; later requests name it as "root"
  std::string name;     // 1 to 255 bytes
  bool hidden = false;  // shared with its hidden items
  bool operator==(const Root&) const = default;
};
struct Entry {  // one item of a listing page
  std::string name;
  EntryKind kind = EntryKind::Other;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime_ms;
  std::optional<std::uint32_t> children;
  std::optional<Bytes> thumb;       // at most 24576 bytes
  std::optional<std::string> root;  // search hits: the root and folder of the item
  std::optional<std::string> dir;
  bool operator==(const Entry&) const = default;
};
struct FetchFile {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FetchFile&) const = default;
};

struct RootsRequest {
  std::uint64_t req_id = 0;
  bool operator==(const RootsRequest&) const = default;
};
struct RootsReply {
  std::uint64_t req_id = 0;
  std::vector<Root> roots;  // at most 64
  bool operator==(const RootsReply&) const = default;
};
struct ListRequest {
  std::uint64_t req_id = 0;
  std::string root;
  std::string path;  // empty: the root itself
  std::uint32_t offset = 0;
  std::uint32_t limit = kBrowseListLimit;
  SortKey sort = SortKey::Name;
  bool desc = false;
  bool thumbs = false;
  bool operator==(const ListRequest&) const = default;
};
struct ListingPage {
  std::uint64_t req_id = 0;
  std::string root;  // empty for a search
  std::string path;
  std::uint32_t offset = 0;
  std::uint32_t total = 0;
  bool truncated = false;
  std::vector<Entry> entries;  // at most 500
  bool operator==(const ListingPage&) const = default;
};
struct SearchRequest {
  std::uint64_t req_id = 0;
  std::optional<std::string> root;  // none: every shared root
  std::string query;
  std::uint32_t limit = kBrowseSearchLimit;
  bool thumbs = false;
  bool operator==(const SearchRequest&) const = default;
};
struct FetchRequest {
  std::uint64_t req_id = 0;
  std::string root;
  std::vector<std::string> paths;
  bool zip = false;
  bool operator==(const FetchRequest&) const = default;
};
struct FetchAccepted {
  std::uint64_t req_id = 0;
  std::vector<FetchFile> files;
  std::uint64_t bytes = 0;
  bool operator==(const FetchAccepted&) const = default;
};
struct BrowseError {
  std::uint64_t req_id = 0;
  BrowseErrorCode code = BrowseErrorCode::Unknown;
  std::optional<std::string> detail;
  bool operator==(const BrowseError&) const = default;
};

// In the order of the frame types 0x98-0x9F.
using BrowseMessage = std::variant<RootsRequest, RootsReply, ListRequest, ListingPage, SearchRequest, FetchRequest,
                                   FetchAccepted, BrowseError>;

// NotMine outside 0x98-0x9F; "missing CBOR flag"; "cbor: ..."; defaults for
// absent (or null) keys; then "browse roots" (more than 64 roots, or a bad
// root) and "browse entries" (more than 500 entries, or a thumb above 24576
// bytes). Requests carry no limits of their own. Stateless.
FamilyDecode<BrowseMessage> decode_browse_request(const Frame& frame);
// The body of a 0x9B frame, without the page limits: 101 "cbor: ..." on failure.
std::expected<ListingPage, ProtocolError> decode_listing_page(ByteView payload);

// Any message as its frame: type by variant, flags 0x01, keys in table order,
// optionals only when present (ListRequest always with all eight keys, zip
// only when true). Cannot fail.
Frame encode_browse_reply(const BrowseMessage& msg);
Frame encode_browse_listing(const ListingPage& page);

// True when some root breaks the per-root limits (id of 1 to 64 token bytes,
// name of 1 to 255 bytes); the caller tests the number of roots.
bool check_roots(std::span<const Root> roots);
// True when text holds a byte other than ASCII letters, digits, "-" and "_".
// False for the empty text.
bool has_non_token_char(std::string_view text);

std::string_view word_of(SortKey v);
std::string_view word_of(EntryKind v);
std::string_view word_of(BrowseErrorCode v);
cbor::Status read_value(cbor::Decoder& d, SortKey& out);
cbor::Status read_value(cbor::Decoder& d, EntryKind& out);
cbor::Status read_value(cbor::Decoder& d, BrowseErrorCode& out);

}  // namespace velkrin::families
