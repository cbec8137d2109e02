/*
 * Turns browse frames into messages and messages back into frames. Decoding picks the message type
 * from the frame type, reads the CBOR map with the matching read_fields and then runs check, so
 * size limits are applied only to a body that parsed. Encoding visits the variant and writes a map
 * whose header states the number of keys, which must equal the keys written after it. No state is
 * kept between calls.
 */
#include "core/families/browse.h"

#include <algorithm>

namespace velkrin::families {

// The word tables list their words in enumerator order, so a new enumerator and its word must go
// in at the same position.
std::string_view word_of(SortKey v) { return enum_word(v, kSortKeyWords, "unknown"); }
std::string_view word_of(EntryKind v) { return enum_word(v, kEntryKindWords, "other"); }
std::string_view word_of(BrowseErrorCode v) { return enum_word(v, kBrowseErrorWords, "unknown"); }
cbor::Status read_value(cbor::Decoder& d, SortKey& out) {
  return read_enum(d, out, kSortKeyWords, std::optional(SortKey::Unknown));
}
cbor::Status read_value(cbor::Decoder& d, EntryKind& out) {
  return read_enum(d, out, kEntryKindWords, std::optional(EntryKind::Other));
}
cbor::Status read_value(cbor::Decoder& d, BrowseErrorCode& out) {
  return read_enum(d, out, kBrowseErrorWords, std::optional(BrowseErrorCode::Unknown));
}

// The ranges are spelled out so that the result does not depend on the locale. Bytes of 0x80 and
// above fall in none of them and count as non-token: "docs_1" gives false, "my docs" gives true
// because of the space.
bool has_non_token_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool token =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    return !token;
  });
}

bool check_roots(std::span<const Root> roots) {
  return std::any_of(roots.begin(), roots.end(), [](const Root& r) {
    // The empty id needs its own test, because has_non_token_char returns false for it.
    return r.id.empty() || r.id.size() > kBrowseRootIdMax || has_non_token_char(r.id) || r.name.empty() ||
           r.name.size() > kBrowseRootNameMax;
  });
}

namespace {

// Reads an array of maps, each with read_one(decoder, element).
template <typename T, typename ReadOne>
auto list_of(std::vector<T>& out, ReadOne read_one) {
  // The returned reader holds a reference to out, so it must not outlive the message being filled;
  // read_one is copied into it.
  return [&out, read_one](cbor::Decoder& d) {
    return cbor::read_array(d, [&](cbor::Decoder& x) -> cbor::Status {
      // A new element for each map, so an optional key missing here cannot keep the value of the
      // element before.
      T item;
      // The first bad element ends the array with its error. Elements already added stay in out,
      // but decode_browse_as passes on only the error.
      if (auto st = read_one(x, item); !st) return st;
      out.push_back(std::move(item));
      return {};
    });
  };
}

cbor::Status read_root(cbor::Decoder& d, Root& r) {
  return cbor::read_map(
      d, {cbor::required("id", r.id), cbor::required("name", r.name), cbor::defaulted("hidden", r.hidden)});
}

// Only name and kind must be present. The others stay empty when absent, which lets encode_entry
// leave them out again.
cbor::Status read_entry(cbor::Decoder& d, Entry& e) {
  return cbor::read_map(
      d, {cbor::required("name", e.name), cbor::required("kind", e.kind), cbor::optional("size", e.size),
          cbor::optional("mtime_ms", e.mtime_ms), cbor::optional("children", e.children),
          cbor::optional("thumb", e.thumb), cbor::optional("root", e.root), cbor::optional("dir", e.dir)});
}

cbor::Status read_file(cbor::Decoder& d, FetchFile& f) {
  return cbor::read_map(d, {cbor::required("name", f.name), cbor::required("size", f.size)});
}

cbor::Status read_fields(cbor::Decoder& d, RootsRequest& m) {
  return cbor::read_map(d, {cbor::required("req_id", m.req_id)});
}
cbor::Status read_fields(cbor::Decoder& d, RootsReply& m) {
  auto roots = list_of(m.roots, read_root);
  return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required_with("roots", roots)});
}
// Absent keys take the member initialisers of ListRequest. A body with just req_id and root thus
// asks for the root folder itself, from offset 0, at most 200 entries, by name, ascending and
// without thumbs.
cbor::Status read_fields(cbor::Decoder& d, ListRequest& m) {
  return cbor::read_map(
      d, {cbor::required("req_id", m.req_id), cbor::required("root", m.root), cbor::defaulted("path", m.path),
          cbor::defaulted("offset", m.offset), cbor::defaulted("limit", m.limit), cbor::defaulted("sort", m.sort),
          cbor::defaulted("desc", m.desc), cbor::defaulted("thumbs", m.thumbs)});
}
// Nothing is defaulted in a page: one without "truncated" or "total" is an error, not a page that
// counts as complete.
cbor::Status read_fields(cbor::Decoder& d, ListingPage& m) {
  auto entries = list_of(m.entries, read_entry);
  return cbor::read_map(
      d, {cbor::required("req_id", m.req_id), cbor::required("root", m.root), cbor::required("path", m.path),
          cbor::required("offset", m.offset), cbor::required("total", m.total),
          cbor::required("truncated", m.truncated), cbor::required_with("entries", entries)});
}
cbor::Status read_fields(cbor::Decoder& d, SearchRequest& m) {
  return cbor::read_map(
      d, {cbor::required("req_id", m.req_id), cbor::optional("root", m.root), cbor::required("query", m.query),
          cbor::defaulted("limit", m.limit), cbor::defaulted("thumbs", m.thumbs)});
}
cbor::Status read_fields(cbor::Decoder& d, FetchRequest& m) {
  // The paths are plain strings, not maps, so list_of does not fit here.
  auto paths = [&m](cbor::Decoder& e) { return read_text_list(e, m.paths); };
  return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("root", m.root),
                            cbor::required_with("paths", paths), cbor::defaulted("zip", m.zip)});
}
cbor::Status read_fields(cbor::Decoder& d, FetchAccepted& m) {
  auto files = list_of(m.files, read_file);
  return cbor::read_map(
      d, {cbor::required("req_id", m.req_id), cbor::required_with("files", files), cbor::required("bytes", m.bytes)});
}
cbor::Status read_fields(cbor::Decoder& d, BrowseError& m) {
  return cbor::read_map(
      d, {cbor::required("req_id", m.req_id), cbor::required("code", m.code), cbor::optional("detail", m.detail)});
}

std::expected<void, ProtocolError> check(const RootsReply& m) {
  // The count comes first, so 65 roots are refused without looking at any of them. Both faults
  // give the same text.
  if (m.roots.size() > kBrowseRootsMax || check_roots(m.roots)) return std::unexpected(family_error("browse roots"));
  return {};
}
std::expected<void, ProtocolError> check(const ListingPage& m) {
  // An entry without a thumb passes. The limit is inclusive: 24576 bytes pass, 24577 do not.
  const bool big_thumb = std::any_of(m.entries.begin(), m.entries.end(),
                                     [](const Entry& e) { return e.thumb && e.thumb->size() > kBrowseThumbMax; });
  if (m.entries.size() > kBrowseEntriesMax || big_thumb) return std::unexpected(family_error("browse entries"));
  return {};
}
// Taken by the message types that have no overload above, since a non-template function wins on an
// equal match. An overload with limits for another type must be declared before decode_browse_as,
// or its call will not find it.
template <typename T>
std::expected<void, ProtocolError> check(const T&) {
  return {};
}

// T selects both the read_fields and the check overload at compile time. A failure in either step
// becomes a malformed result, and only a message that passed both is moved into the variant.
template <typename T>
FamilyDecode<BrowseMessage> decode_browse_as(const Frame& f) {
  auto r = decode_family_body<T>(f, [](cbor::Decoder& d, T& m) { return read_fields(d, m); });
  if (!r) return malformed(std::move(r.error()));
  if (auto ok = check(*r); !ok) return malformed(std::move(ok.error()));
  return BrowseMessage{std::move(*r)};
}

void encode_entry(cbor::Encoder& e, const Entry& x) {
  // The header counts the optional keys that the lines below will write: an entry with size and
  // mtime_ms gives 4. A new field needs a term here and a line below, otherwise the count is wrong
  // and a reader misplaces what follows.
  e.map(2 + (x.size ? 1 : 0) + (x.mtime_ms ? 1 : 0) + (x.children ? 1 : 0) + (x.thumb ? 1 : 0) + (x.root ? 1 : 0) +
        (x.dir ? 1 : 0));
  e.key("name").text(x.name);
  e.key("kind").text(word_of(x.kind));
  if (x.size) e.key("size").uint(*x.size);
  // Signed, so times before 1970 can be written.
  if (x.mtime_ms) e.key("mtime_ms").int64(*x.mtime_ms);
  if (x.children) e.key("children").uint(*x.children);
  if (x.thumb) e.key("thumb").bytes(*x.thumb);
  if (x.root) e.key("root").text(*x.root);
  if (x.dir) e.key("dir").text(*x.dir);
}

}  // namespace

std::expected<ListingPage, ProtocolError> decode_listing_page(ByteView payload) {
  return wire::decode_cbor_body<ListingPage>(payload,
                                             [](cbor::Decoder& d, ListingPage& m) { return read_fields(d, m); });
}

FamilyDecode<BrowseMessage> decode_browse_request(const Frame& frame) {
  switch (frame.type) {
    case BROWSE_ROOTS_REQUEST:
      return decode_browse_as<RootsRequest>(frame);
    case BROWSE_ROOTS_REPLY:
      return decode_browse_as<RootsReply>(frame);
    case BROWSE_LIST_REQUEST:
      return decode_browse_as<ListRequest>(frame);
    case BROWSE_LISTING_PAGE: {
      // decode_listing_page sees only the payload, so the flag has to be tested here, before
      // parsing.
      if ((frame.flags & wire::kFlagCbor) == 0) return malformed(kMissingCborFlag);
      auto r = decode_listing_page(frame.payload);
      if (!r) return malformed(std::move(r.error()));
      // The page limits that decode_listing_page leaves out are applied here, so a page that comes
      // as a frame is held to them like the other replies.
      if (auto ok = check(*r); !ok) return malformed(std::move(ok.error()));
      return BrowseMessage{std::move(*r)};
    }
    case BROWSE_SEARCH_REQUEST:
      return decode_browse_as<SearchRequest>(frame);
    case BROWSE_FETCH_REQUEST:
      return decode_browse_as<FetchRequest>(frame);
    case BROWSE_FETCH_ACCEPTED:
      return decode_browse_as<FetchAccepted>(frame);
    case BROWSE_ERROR:
      return decode_browse_as<BrowseError>(frame);
    default:
      return NotMine{};
  }
}

// Stands outside the visitor so that a page can be encoded without being moved or copied into a
// BrowseMessage first; the visitor calls it too.
Frame encode_browse_listing(const ListingPage& m) {
  cbor::Encoder e;
  e.map(7).key("req_id").uint(m.req_id);
  e.key("root").text(m.root);
  e.key("path").text(m.path);
  e.key("offset").uint(m.offset);
  e.key("total").uint(m.total);
  e.key("truncated").boolean(m.truncated);
  e.key("entries").array(m.entries.size());
  for (const Entry& x : m.entries) encode_entry(e, x);
  return family_frame(BROWSE_LISTING_PAGE, e);
}

Frame encode_browse_reply(const BrowseMessage& msg) {
  // One overload for each alternative of BrowseMessage. std::visit does not compile if one is
  // missing, so a new message type cannot be forgotten here.
  struct {
    Frame operator()(const RootsRequest& m) const {
      cbor::Encoder e;
      e.map(1).key("req_id").uint(m.req_id);
      return family_frame(BROWSE_ROOTS_REQUEST, e);
    }
    Frame operator()(const RootsReply& m) const {
      cbor::Encoder e;
      e.map(2).key("req_id").uint(m.req_id);
      // Arrays and maps state their length up front, so nothing closes them: exactly this many
      // root maps must follow.
      e.key("roots").array(m.roots.size());
      for (const Root& r : m.roots) {
        e.map(3).key("id").text(r.id);
        e.key("name").text(r.name);
        e.key("hidden").boolean(r.hidden);
      }
      return family_frame(BROWSE_ROOTS_REPLY, e);
    }
    Frame operator()(const ListRequest& m) const {
      cbor::Encoder e;
      e.map(8).key("req_id").uint(m.req_id);
      e.key("root").text(m.root);
      e.key("path").text(m.path);
      e.key("offset").uint(m.offset);
      e.key("limit").uint(m.limit);
      e.key("sort").text(word_of(m.sort));
      e.key("desc").boolean(m.desc);
      e.key("thumbs").boolean(m.thumbs);
      return family_frame(BROWSE_LIST_REQUEST, e);
    }
    Frame operator()(const ListingPage& m) const { return encode_browse_listing(m); }
    Frame operator()(const SearchRequest& m) const {
      cbor::Encoder e;
      // Without a root the key is left out, not written as null, so the count drops from 5 to 4.
      e.map(m.root ? 5 : 4).key("req_id").uint(m.req_id);
      if (m.root) e.key("root").text(*m.root);
      e.key("query").text(m.query);
      e.key("limit").uint(m.limit);
      e.key("thumbs").boolean(m.thumbs);
      return family_frame(BROWSE_SEARCH_REQUEST, e);
    }
    Frame operator()(const FetchRequest& m) const {
      cbor::Encoder e;
      // A false zip is not written, because the reader takes an absent key as false.
      e.map(m.zip ? 4 : 3).key("req_id").uint(m.req_id);
      e.key("root").text(m.root);
      // Writes the key alone; the list written next is its value, so nothing may come between
      // them.
      e.key("paths");
      encode_text_list(e, m.paths);
      if (m.zip) e.key("zip").boolean(true);
      return family_frame(BROWSE_FETCH_REQUEST, e);
    }
    Frame operator()(const FetchAccepted& m) const {
      cbor::Encoder e;
      e.map(3).key("req_id").uint(m.req_id);
      e.key("files").array(m.files.size());
      for (const FetchFile& f : m.files) {
        e.map(2).key("name").text(f.name);
        e.key("size").uint(f.size);
      }
      e.key("bytes").uint(m.bytes);
      return family_frame(BROWSE_FETCH_ACCEPTED, e);
    }
    Frame operator()(const BrowseError& m) const {
      cbor::Encoder e;
      // The count and the test for detail below must agree, as for root in a search.
      e.map(m.detail ? 3 : 2).key("req_id").uint(m.req_id);
      e.key("code").text(word_of(m.code));
      if (m.detail) e.key("detail").text(*m.detail);
      return family_frame(BROWSE_ERROR, e);
    }
  } visitor;
  return std::visit(visitor, msg);
}

}  // namespace velkrin::families
