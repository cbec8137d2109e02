#pragma once
// The check of every file name or relative path that comes from the phone (and
// every name the PC offers to it) before it is used with a PC folder. It looks
// at the text only and never touches the file system.
#include <expected>
#include <string>
#include <string_view>

#include "core/wire/protocol_error.h"

namespace velkrin::wire {

inline constexpr std::size_t kInboxNameMax = 1024;      // bytes of the whole text
inline constexpr std::size_t kInboxComponentMax = 255;  // bytes of one component
inline constexpr std::size_t kInboxDepthMax = 32;       // components

// Accepts a relative path of components separated by "/". Refuses, with code
// 101 and the first failing rule's message: "bad file name length", "absolute
// path", "path too deep", "bad path component length", "dot path component",
// "bad character in file name", "file name ends with a dot or space",
// "reserved device name". Callers that want one component refuse "/" themselves.
// Thread-safe; no state.
std::expected<void, ProtocolError> check_inbox_name(std::string_view name);

// The n-th alternative of a file name (one component): "stem (n).ext", where
// the extension starts at the last dot that is not the first character; n = 0
// gives the name itself. Used wherever two files would share one name.
std::string numbered_name(std::string_view file_name, int n);

}  // namespace velkrin::wire
