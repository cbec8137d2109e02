#pragma once
// The rules a print job is judged by before anything is printed: what kind of
// file it is (from its MIME type and name), how names from a printer driver
// are cleaned before they reach the phone, and the one status word a
// printer's status bits give.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkrin::companion {

// How a file is printed; the names appear in the log.
enum class PrintKind : std::uint8_t { Pdf, Image, Text, Office, Unsupported };
std::string_view print_kind_name(PrintKind kind);  // "Pdf", "Image", ...

// The first rule that matches the MIME type and the name's extension (both
// ASCII lower-cased): Pdf, Image (an SVG is not one), Office, Text, else
// Unsupported.
PrintKind print_kind_for(std::string_view mime, std::string_view name);

// Drops every character below U+0020 and from U+007F to U+009F and keeps at
// most max_chars of the rest (characters, not bytes). Invalid UTF-8 reads as
// U+FFFD.
std::string clean_printer_text(std::string_view text, std::size_t max_chars = 120);

// The printer status bits as the Windows spooler reports them; the Linux
// spooler maps its states onto the same bits.
namespace printer_bits {
inline constexpr std::uint32_t paused = 0x1;
inline constexpr std::uint32_t error = 0x2;
inline constexpr std::uint32_t paper_jam = 0x8;
inline constexpr std::uint32_t paper_out = 0x10;
inline constexpr std::uint32_t paper_problem = 0x40;
inline constexpr std::uint32_t offline = 0x80;
inline constexpr std::uint32_t busy = 0x200;
inline constexpr std::uint32_t not_available = 0x1000;
inline constexpr std::uint32_t toner_low = 0x20000;
inline constexpr std::uint32_t no_toner = 0x40000;
inline constexpr std::uint32_t user_intervention = 0x100000;
inline constexpr std::uint32_t door_open = 0x400000;
}  // namespace printer_bits

// The message key of the first listed condition among the bits, in the order
// that ranks them (offline before a jam, an error before a pause); none for
// bits that are no problem (busy, toner low, ...).
std::optional<std::string_view> printer_status_key(std::uint32_t bits);
// The key's text in the current language.
std::optional<std::string> printer_status_word(std::uint32_t bits);

}  // namespace velkrin::companion
