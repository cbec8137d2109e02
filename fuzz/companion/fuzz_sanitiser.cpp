// The HTML sanitiser and the clipboard HTML reader on arbitrary bytes: never
// crash, stay within the output limit, and never write anything outside the
// safe subset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/html/cf_html.h"
#include "companion/html/sanitize_html.h"
#include "core/text/utf8.h"

using namespace velkrin;
using namespace velkrin::companion;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (const auto out = sanitize_html(in)) {
    if (out->empty() || out->size() > kMaxHtmlOutput) fail("output size", *out);
    if (const auto v = sanitized_html_violation(*out)) fail(v->c_str(), *out);
    // Sanitized output is already inside the subset: a second pass keeps it.
    const auto again = sanitize_html(*out);
    if (!again) fail("second pass dropped the output", *out);
    if (const auto v = sanitized_html_violation(*again)) fail(v->c_str(), *again);
  }

  for (const auto& d : filter_css(in))
    if (!css_value_allowed(d.value)) fail("filter_css kept a bad value", d.value);

  const auto frag = parse_cf_html_block(as_bytes(in));
  if (frag && (frag->empty() || !text::is_valid_utf8(*frag))) fail("clipboard fragment", *frag);

  // Clipboard HTML written by us reads back as the fragment (which cannot hold a NUL).
  if (in.find('\0') == std::string_view::npos) {
    const auto back = parse_cf_html_block(cf_html_clipboard_data(in));
    const std::string want = remove_fragment_markers(text::utf8_lossy(remove_fragment_markers(in)));
    const std::string_view trimmed = text::trim_white_space(want);
    if (trimmed.empty() ? back.has_value() : back != trimmed) fail("clipboard round trip", in);
  }
  return 0;
}
