/*
 * Decides whether a path lies below a root and picks the message for a refusal. Components are
 * compared as text first, so a path that fails there costs no disk access. Only then are the
 * entries below the root read one by one, and the first link or unreadable entry settles the
 * verdict.
 */
#include "companion/files/containment.h"

#include <vector>

#include "companion/files/file_ops.h"

namespace velkrin::companion {

namespace {

// Components as the platform splits them, without the empty name a trailing
// separator leaves and without "." after the first component (a/./b is a/b).
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    // The first component is kept even when it is ".", so a root of "." still has something to
    // compare.
    if (c == "." && !out.empty()) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_path_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto r = components(root);
  const auto p = components(path);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Whole components are compared, so /data/inboxes does not match the root /data/inbox.
    if (r[i] != p[i]) return false;
  }
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    const auto& c = p[i];
    if (c == "..") return false;
    // Appending a rooted component with /= can replace the path built so far, which would carry
    // the walk out of the root.
    if (c.has_root_name() || c.has_root_directory()) return false;
  }
  return true;
}

Containment resolve_inside_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (!is_path_inside(root, path)) return Containment::outside;
  const auto r = components(root);
  const auto p = components(path);
  std::filesystem::path current = root;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (p[i] == ".") continue;
    current /= p[i];
    const auto info = read_entry_info(current);
    if (!info) return Containment::missing;
    if (is_link_entry(current, *info)) return Containment::link;
  }
  return Containment::inside;
}

std::string_view reveal_error_key(Containment verdict) {
  switch (verdict) {
    case Containment::link: return "reveal.link";
    case Containment::outside: return "reveal.outside";
    case Containment::missing: return "reveal.missing";
    case Containment::inside: return {};
  }
  return {};
}

void reveal_error_text(Containment verdict, std::string& out,
                       const std::function<std::string(std::string_view key)>& translate) {
  const auto key = reveal_error_key(verdict);
  // Calling an empty std::function would throw, so without a lookup nothing is appended.
  if (key.empty() || !translate) return;
  out += translate(key);
}

}  // namespace velkrin::companion
