/*
 * Sorts files into print kinds, cleans printer text and picks one status from a set of bits. Both
 * the kind and the status are decided by the first match in a fixed order, so moving a rule or a
 * status row can change results even when its content stays the same. The functions keep no state
 * of their own; only the status word depends on something outside, the current language.
 */
#include "companion/print/print_job_rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "companion/catalog/catalog.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 10> kImageExt = {"jpg", "png", "gif", "bmp", "tif",
                                                        "jpeg", "heic", "heif", "tiff", "webp"};
constexpr std::array<std::string_view, 13> kOfficeExt = {"doc", "docx", "rtf", "odt", "xls", "xlsx", "ods",
                                                         "ppt", "pptx", "odp", "pages", "key", "numbers"};
// These types lack the word "officedocument" that print_kind_for searches for, so they are listed
// whole.
constexpr std::array<std::string_view, 4> kOfficeMime = {"application/vnd.ms-powerpoint", "application/vnd.ms-excel",
                                                         "application/msword", "application/rtf"};
constexpr std::array<std::string_view, 28> kTextExt = {
    "txt", "md", "markdown", "csv", "tsv", "json", "xml", "log", "swift", "rs", "ts", "js", "py", "c", "h",
    "cpp", "java", "kt", "go", "rb", "sh", "yml", "yaml", "toml", "ini", "html", "css", "sql"};

}  // namespace

std::string_view print_kind_name(PrintKind kind) {
  switch (kind) {
    case PrintKind::Pdf: return "Pdf";
    case PrintKind::Image: return "Image";
    case PrintKind::Text: return "Text";
    case PrintKind::Office: return "Office";
    case PrintKind::Unsupported: break;
  }
  return "Unsupported";
}

PrintKind print_kind_for(std::string_view mime_in, std::string_view name_in) {
  const std::string mime = text::ascii_lowercase(mime_in);
  const std::string name = text::ascii_lowercase(name_in);
  // Only the part after the last dot counts: "archive.tar.c" is judged as "c".
  const auto dot = name.rfind('.');
  // A name without a dot has no extension; "" never matches a listed one.
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  const bool has_ext = !ext.empty();
  if (mime == "application/pdf" || ext == "pdf") return PrintKind::Pdf;
  // The SVG exception covers the MIME type only; an SVG type with a name ending in ".png" is still
  // an Image.
  if ((mime.starts_with("image/") && mime != "image/svg+xml") || (has_ext && one_of(ext, kImageExt))) {
    return PrintKind::Image;
  }
  // Office comes before Text, so text/plain with the name "budget.xlsx" is Office.
  if ((has_ext && one_of(ext, kOfficeExt)) || mime.find("officedocument") != std::string::npos ||
      one_of(mime, kOfficeMime)) {
    return PrintKind::Office;
  }
  if (mime.starts_with("text/") || (has_ext && one_of(ext, kTextExt)) || mime == "application/json" ||
      mime == "application/xml") {
    return PrintKind::Text;
  }
  return PrintKind::Unsupported;
}

std::string clean_printer_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < max_chars;) {
    // Decoding whole characters keeps the limit from cutting one in half. Dropped characters
    // advance pos but not kept, so they use up none of max_chars.
    const auto step = text::utf8_next(text, pos);
    pos += step.length;
    if (step.code_point < 0x20 || (step.code_point >= 0x7F && step.code_point <= 0x9F)) continue;
    text::append_utf8(out, step.code_point);
    ++kept;
  }
  return out;
}

std::optional<std::string_view> printer_status_key(std::uint32_t bits) {
  // The order is the rank and not the numeric order: paused | error is 0x3, and although paused is
  // the lower bit, error is listed earlier and wins.
  static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 10> kOrder = {{
      {printer_bits::offline, "printer.status.offline"},
      {printer_bits::paper_jam, "printer.status.jam"},
      {printer_bits::paper_out, "printer.status.paperOut"},
      {printer_bits::paper_problem, "printer.status.paperProblem"},
      {printer_bits::door_open, "printer.status.door"},
      {printer_bits::no_toner, "printer.status.toner"},
      {printer_bits::error, "printer.status.error"},
      {printer_bits::paused, "printer.status.paused"},
      {printer_bits::user_intervention, "printer.status.attention"},
      {printer_bits::not_available, "printer.status.unavailable"},
  }};
  for (const auto& [bit, key] : kOrder) {
    if (bits & bit) return key;
  }
  return std::nullopt;
}

std::optional<std::string> printer_status_word(std::uint32_t bits) {
  const auto key = printer_status_key(bits);
  if (!key) return std::nullopt;
  return t(*key);
}

}  // namespace velkrin::companion
