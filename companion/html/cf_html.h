#pragma once
// The Windows clipboard's "HTML Format": a header of byte offsets followed by
// an HTML document in which the copied fragment is marked. Building, reading
// back, and the payload that clipboard text and HTML become for a phone.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace velkrin::companion {

inline constexpr std::string_view kCfHtmlFormatName = "HTML Format";
inline constexpr std::string_view kStartFragmentMarker = "<!--StartFragment-->";
inline constexpr std::string_view kEndFragmentMarker = "<!--EndFragment-->";
inline constexpr std::size_t kCfHtmlHeaderSize = 105;
// A clipboard block above this is never read (1.5 MiB plus 4 KiB).
inline constexpr std::size_t kMaxCfHtmlBlock = 1'576'960;
inline constexpr std::size_t kCfHtmlHeaderWindow = 4096;
// The largest clipboard payload for a phone: data, and data plus HTML together.
inline constexpr std::size_t kMaxClipPayload = 1'044'480;

// The text with every fragment marker removed; no marker is left, even one
// that the removal of another would join together.
std::string remove_fragment_markers(std::string_view html);

// Header and document for `fragment` (its markers removed first), offsets
// exact; no trailing NUL.
std::string build_cf_html(std::string_view fragment);
// What goes on the clipboard under kCfHtmlFormatName: build_cf_html and one NUL.
Bytes cf_html_clipboard_data(std::string_view fragment);

// The first position of `needle` in `haystack`, or nullopt (also when the needle is longer).
std::optional<std::size_t> find_bytes(ByteView haystack, ByteView needle);

// The trimmed fragment held in a copied "HTML Format" clipboard block, or
// nullopt when the block is empty or larger than kMaxCfHtmlBlock, gives no
// usable offsets or markers, or the fragment is blank. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> parse_cf_html_block(ByteView block);

// Copies the "HTML Format" block off the clipboard. Implemented by the
// Windows clipboard integration; called on the caller's thread, which must
// be allowed to open the clipboard. Returns nullopt when the format is not
// registered or not present, the clipboard cannot be opened (after its
// retries), or the block is missing, not lockable or larger than `max_size`
// (checked before copying). Closes the clipboard before returning.
using HtmlBlockReader = std::function<std::optional<Bytes>(std::size_t max_size)>;
// The HTML fragment on the clipboard, or nullopt; never reports failures.
std::optional<std::string> parse_cf_html(const HtmlBlockReader& read_block);

struct ClipPayload {
  std::string data;                 // the trimmed link, or the whole text untrimmed
  std::string mime;                 // "text/uri-list" or "text/plain;charset=utf-8"
  std::optional<std::string> html;  // sanitized, when present and it fits
  bool is_link = false;
};

enum class ClipPayloadError { Empty, TooLarge };

// The payload for a phone from the clipboard's text and optional HTML. Fails
// only for empty text or text above kMaxClipPayload; unusable HTML is
// dropped silently and the text still goes.
std::expected<ClipPayload, ClipPayloadError> clip_payload_from_text(std::string_view text,
                                                                     std::optional<std::string_view> html);

}  // namespace velkrin::companion
