#pragma once
// What the shell adds to a page it serves: the content-security policy with
// this response's nonces and its own command origin, and the nonces filled
// into the page's placeholders.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::app::shell {

// The placeholders a page marks its nonce attributes with.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VK_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__VK_SCRIPT_NONCE__";

struct PolicyFill {
  std::vector<std::string> shell_origins;  // appended to connect-src
  std::string style_nonce;
  std::string script_nonce;
  std::vector<std::string> script_hashes;
};

// The policy's directives in order, "; " between them. script-src, when the
// policy has one, gets the script hashes and the script nonce; style-src,
// when it has one, the style nonce; connect-src the shell's origins.
std::string render_policy(const std::vector<platform::PolicyDirective>& policy, const PolicyFill& fill);

// Replaces every placeholder in the page by its nonce.
std::string fill_nonces(std::string page, std::string_view style_nonce, std::string_view script_nonce);

}  // namespace velkrin::app::shell
