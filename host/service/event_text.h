#pragma once
// Texts the host's events and log lines carry, shared by the sending and
// the receiving side.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velkrin::host {

// The "mbps" of a "file sent" or "file received" line: the bytes that
// travelled (bytes minus resumed_from, 0 when that is negative) per second,
// in millions, two decimals; "0.00" when no time passed. Pure.
std::string transfer_mbps(std::uint64_t bytes, std::uint64_t resumed_from, std::chrono::nanoseconds elapsed);

// An absent value stays absent; a present one goes through the sanitiser.
std::optional<std::string> sanitize_html_opt(const std::optional<std::string>& html);

}  // namespace velkrin::host
