/*
 * Builds a page's policy text and puts the nonces into the page; both must be given the same
 * nonces for one response, or the browser refuses the page's own styles and scripts.
 */
#include "app/shell/served_page.h"

namespace velkrin::app::shell {

std::string render_policy(const std::vector<platform::PolicyDirective>& policy, const PolicyFill& fill) {
  std::string out;
  for (const auto& d : policy) {
    // A copy: the nonces belong to one response and must not stay in the caller's policy.
    std::vector<std::string> sources = d.sources;
    if (d.name == "script-src") {
      sources.insert(sources.end(), fill.script_hashes.begin(), fill.script_hashes.end());
      sources.push_back("'nonce-" + fill.script_nonce + "'");
    } else if (d.name == "style-src") {
      sources.push_back("'nonce-" + fill.style_nonce + "'");
    } else if (d.name == "connect-src") {
      sources.insert(sources.end(), fill.shell_origins.begin(), fill.shell_origins.end());
    }
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder
  // cannot loop for ever.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string fill_nonces(std::string page, std::string_view style_nonce, std::string_view script_nonce) {
  replace_all(page, kStyleNoncePlaceholder, style_nonce);
  replace_all(page, kScriptNoncePlaceholder, script_nonce);
  return page;
}

}  // namespace velkrin::app::shell
