#pragma once
// The clipboard history: namespace "clip" of the replica. A capture becomes a
// record under an id derived from its kind and content, so the same content
// copied on several devices lands in one record; copying it again only
// refreshes when and where it was last copied.
//
// The functions run on a replica the caller holds exclusively and make their
// changes as local operations (apply.h).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "companion/sync/apply.h"
#include "companion/sync/records.h"

namespace velkrin::companion::sync {

// Stored limits of a clip's texts.
inline constexpr std::size_t kClipTextLimit = 65'536;
inline constexpr std::size_t kClipHtmlLimit = 65'536;
inline constexpr std::size_t kClipTitleLimit = 512;
inline constexpr std::size_t kClipThumbLimit = 32'772;
// An image travels as one text value, so it can be no larger than that.
inline constexpr std::size_t kClipImageLimit = kMaxTextValueBytes;

// One captured clipboard item.
struct ClipCapture {
  std::string kind;  // "text", "link", "image" or another kind the capturing side names
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> title;
  std::optional<std::string> thumb;
  std::optional<std::string> img;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool operator==(const ClipCapture&) const = default;
};

// The user interface's view of one clip.
struct ClipItem {
  std::string id;
  std::string kind;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> title;
  std::optional<std::string> thumb;
  std::optional<std::string> img;
  std::int64_t w = 0;
  std::int64_t h = 0;
  std::string src;
  std::string from;
  std::string via;
  std::int64_t used = 0;
  bool pinned = false;
  bool operator==(const ClipItem&) const = default;
};

// "c" and 24 lower-case hex digits: the first 12 bytes of SHA-256 over the
// kind, a zero byte and the content (the image for "image", else the whole
// text), with CR LF taken as LF.
std::string clip_content_id(const ClipCapture& capture);

// Adds the capture to the history, or refreshes the record holding the same
// content (bringing back a deleted or pruned one). nullopt when there is
// nothing to keep (blank text of a kind other than "image"). Refused when
// the record could not be stored whole, e.g. an image over kClipImageLimit
// (OpProblem::text_too_long): nothing is written then.
std::expected<std::optional<std::string>, OpProblem> record_clip(Replica& replica, const ClipCapture& capture,
                                                                 std::string_view src, std::string_view from,
                                                                 std::string_view via, std::uint64_t now_ms);

// Writes deleted = true on the clip.
std::expected<void, OpProblem> delete_clip(Replica& replica, std::string_view clip_id, std::uint64_t now_ms);

// nullopt for a deleted clip, one without a text kind, or a pruned one that
// is not pinned.
std::optional<ClipItem> clip_item_view(const Record& record);

// The visible clips: pinned first, then the latest used, then by id.
std::vector<ClipItem> clip_items(const Streams& streams);

// The JSON object the history list is shown from, keys in ClipItem's order;
// an absent optional text is null.
nlohmann::ordered_json clip_item_json(const ClipItem& item);

}  // namespace velkrin::companion::sync
