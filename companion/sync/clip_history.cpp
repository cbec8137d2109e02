/*
 * Turns clipboard captures into records of the replica and reads them back for display. On the way
 * in, the id is derived from the content, the record under it is looked up, and the fields to
 * write go to local_op as one operation, so a refusal before that call leaves the replica
 * untouched. On the way out, clip_item_view decides whether a record is visible and fills in
 * defaults; the list and the JSON object are built from its result.
 */
#include "companion/sync/clip_history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "companion/sync/note_body.h"
#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/text/utf8.h"

namespace velkrin::companion::sync {

namespace {

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays and still
    // affects the id.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Uses find rather than operator[], so a lookup never creates an empty stream or record. The
// pointer leads into the replica, so it is to be read before the record is changed or removed.
const Record* find_record(const Streams& streams, std::string_view ns, std::string_view id) {
  const auto stream = streams.find(std::string(ns));
  if (stream == streams.end()) return nullptr;
  const auto record = stream->second.records.find(std::string(id));
  return record == stream->second.records.end() ? nullptr : &*record->second;
}

}  // namespace

std::string clip_content_id(const ClipCapture& capture) {
  std::string_view raw = capture.text;
  // An image is identified by its data and its text is ignored; images without data hash empty
  // content and so share one id.
  if (capture.kind == "image") raw = capture.img ? std::string_view(*capture.img) : std::string_view();
  const std::string content = lf_line_ends(raw);
  crypto::Sha256 h;
  h.update(as_bytes(capture.kind));
  // The zero byte marks where the kind ends; without it, kind "ab" with content "c" would hash
  // like kind "a" with content "bc".
  const std::uint8_t zero = 0;
  h.update(ByteView(&zero, 1));
  h.update(as_bytes(content));
  const auto digest = h.finish();
  return "c" + encoding::hex_encode(ByteView(digest.data(), 12));
}

std::expected<std::optional<std::string>, OpProblem> record_clip(Replica& replica, const ClipCapture& capture,
                                                                 std::string_view src, std::string_view from,
                                                                 std::string_view via, std::uint64_t now_ms) {
  std::string text = cut_utf8(capture.text, kClipTextLimit);
  if (text::trim_white_space(text).empty() && capture.kind != "image") return std::optional<std::string>{};
  // The id comes from the uncut capture, so two long texts that differ only past the limit get
  // separate records although their stored texts are equal.
  const std::string id = clip_content_id(capture);

  Fields f;
  // Stored times are signed; clamping first keeps a huge now_ms from turning negative in the cast.
  f.emplace(field::kUsed, static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms, INT64_MAX)));
  f.emplace(field::kSrc, std::string(src));
  f.emplace(field::kFrom, std::string(from));
  f.emplace(field::kVia, std::string(via));

  const Record* existing = find_record(replica.streams, kClipNamespace, id);
  // Content is written with the first copy; later ones refresh the four fields above and leave it
  // as it was. A record that exists without a kind is treated as new and gets its content here.
  if (existing == nullptr || find_field(*existing, field::kKind) == nullptr) {
    // An image too large for one operation would be voided, losing the copy
    // without a word; refuse it so the caller can say so.
    if (capture.img && capture.img->size() > kClipImageLimit) return std::unexpected(OpProblem::text_too_long);
    f.emplace(field::kKind, capture.kind);
    f.emplace(field::kText, std::move(text));
    // HTML over its limit is left out whole, since a cut could end inside a tag; the plain text is
    // still stored.
    if (capture.html && !capture.html->empty() && capture.html->size() <= kClipHtmlLimit) {
      f.emplace(field::kHtml, *capture.html);
    }
    if (capture.title && !capture.title->empty()) f.emplace(field::kTitle, cut_utf8(*capture.title, kClipTitleLimit));
    if (capture.thumb && capture.thumb->size() <= kClipThumbLimit) f.emplace(field::kThumb, *capture.thumb);
    if (capture.img) f.emplace(field::kImg, *capture.img);
    // The height is stored only along with a positive width; without them the view shows 0 for
    // both.
    if (capture.w > 0) {
      f.emplace(field::kWidth, capture.w);
      f.emplace(field::kHeight, capture.h);
    }
  }
  if (existing != nullptr) {
    // Copying again brings a deleted or pruned clip back.
    if (is_deleted(*existing)) f.emplace(field::kDeleted, false);
    if (field_is_true(*existing, field::kPruned)) f.emplace(field::kPruned, false);
  }
  auto made = local_op(replica, kClipNamespace, id, std::move(f), std::nullopt, now_ms);
  if (!made) return std::unexpected(made.error());
  return std::optional<std::string>{id};
}

std::expected<void, OpProblem> delete_clip(Replica& replica, std::string_view clip_id, std::uint64_t now_ms) {
  return delete_record(replica, kClipNamespace, clip_id, now_ms);
}

std::optional<ClipItem> clip_item_view(const Record& record) {
  if (is_deleted(record)) return std::nullopt;
  const Stamped* kind = find_field(record, field::kKind);
  if (kind == nullptr) return std::nullopt;
  // A pin outranks pruning, so a pinned clip stays visible even while its pruned flag is set.
  if (!field_is_true(record, field::kPinned) && field_is_true(record, field::kPruned)) return std::nullopt;
  const auto* kind_text = std::get_if<std::string>(&kind->v);
  if (kind_text == nullptr) return std::nullopt;

  ClipItem item;
  item.id = record.id;
  item.kind = *kind_text;
  item.text = text_field(record.fields, field::kText).value_or("");
  item.html = text_field(record.fields, field::kHtml);
  item.title = text_field(record.fields, field::kTitle);
  item.thumb = text_field(record.fields, field::kThumb);
  item.img = text_field(record.fields, field::kImg);
  item.w = integer_field(record.fields, field::kWidth).value_or(0);
  item.h = integer_field(record.fields, field::kHeight).value_or(0);
  item.src = text_field(record.fields, field::kSrc).value_or("");
  item.from = text_field(record.fields, field::kFrom).value_or("");
  item.via = text_field(record.fields, field::kVia).value_or("");
  // A record from another device may hold a negative time; -3, for example, is shown as 0.
  item.used = std::max<std::int64_t>(integer_field(record.fields, field::kUsed).value_or(0), 0);
  item.pinned = field_is_true(record, field::kPinned);
  return item;
}

std::vector<ClipItem> clip_items(const Streams& streams) {
  return visible_items(streams, kClipNamespace, clip_item_view, [](const ClipItem& c) { return c.used; });
}

nlohmann::ordered_json clip_item_json(const ClipItem& item) {
  auto optional_text = [](const std::optional<std::string>& s) -> nlohmann::ordered_json {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = item.id;
  j["kind"] = item.kind;
  j["text"] = item.text;
  j["html"] = optional_text(item.html);
  j["title"] = optional_text(item.title);
  j["thumb"] = optional_text(item.thumb);
  j["img"] = optional_text(item.img);
  j["w"] = item.w;
  j["h"] = item.h;
  j["src"] = item.src;
  j["from"] = item.from;
  j["via"] = item.via;
  j["used"] = item.used;
  j["pinned"] = item.pinned;
  return j;
}

}  // namespace velkrin::companion::sync
