#include "companion/settings/json_node.h"

#include <nlohmann/json.hpp>

namespace velkrin::companion {

namespace {

// Builds a JsonNode tree from nlohmann's event parser, which is iterative, so
// only the depth we allow bounds the tree (and the recursion that frees it).
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::boolean;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    if (v < 0) {
      n.kind = JsonNode::Kind::negative;
      n.negative = v;
    } else {
      n.kind = JsonNode::Kind::unsigned_number;  // "-0"
      n.unsigned_number = static_cast<std::uint64_t>(v);
    }
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::unsigned_number;
    n.unsigned_number = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::fraction;
    return add(std::move(n));
  }
  bool string(json::string_t& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::string;
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::object); }
  bool key(json::string_t& k) {
    stack_.back()->members.push_back(JsonMember{std::move(k), JsonNode{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonNode::Kind::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  JsonNode take() { return std::move(root_); }

 private:
  // Places a value where the parser is: the root, the next array element or
  // the value of the member whose key came last. Returns the placed node.
  JsonNode* place(JsonNode&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::array) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.back().value = std::move(n);
    return &top->members.back().value;
  }
  bool add(JsonNode&& n) {
    place(std::move(n));
    return true;
  }
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= max_depth_) return false;
    JsonNode n;
    n.kind = kind;
    // A node on the stack never moves: only its own children are appended to
    // while it is open.
    stack_.push_back(place(std::move(n)));
    return true;
  }

  std::size_t max_depth_;
  std::vector<JsonNode*> stack_;
  JsonNode root_;
};

}  // namespace

std::optional<JsonNode> parse_json(std::string_view text, std::size_t max_depth) {
  // The library would skip a byte-order mark; these files must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TreeBuilder builder(max_depth);
  try {
    if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace velkrin::companion
