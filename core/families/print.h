#pragma once
// Print (frames 0xC8-0xCB): the phone asks for the PC's printers, gets the
// list, sends a job naming a file it transfers on the same session, and gets
// the job's status. Both directions use the same four records.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/families/family.h"
#include "core/families/print_options.h"

namespace velkrin::families {

inline constexpr std::uint8_t PRINTERS_REQUEST = 0xC8;
inline constexpr std::uint8_t PRINTER_LIST = 0xC9;
inline constexpr std::uint8_t PRINT_JOB = 0xCA;
inline constexpr std::uint8_t PRINT_STATUS = 0xCB;

inline constexpr std::size_t kPrintersMax = 64;
inline constexpr std::size_t kPapersMax = 64;
inline constexpr std::uint64_t kPrintFileMax = 268435456;  // 256 MiB
inline constexpr std::string_view kPrintDisabledDetail = "Printing from iPhone is turned off on this PC.";

// Words are text strings only (a byte string is a wrong type). Every other
// word decodes as Unknown, written "unknown".
enum class PrinterListError : std::uint8_t { Unavailable, Denied, Unknown };
inline constexpr std::array<std::string_view, 3> kPrinterListErrorWords = {"unavailable", "denied", "unknown"};
enum class PrintJobState : std::uint8_t { Queued, Printing, Done, Error, Unknown };
inline constexpr std::array<std::string_view, 5> kPrintJobStateWords = {"queued", "printing", "done", "error",
                                                                        "unknown"};

struct PrinterInfo {
  std::string name;         // a print text
  bool is_default = false;  // "default"
  bool color = false;
  bool duplex = false;
  std::vector<std::string> papers;    // at most 64 print texts
  std::optional<std::string> status;  // for people; cut to 256 bytes when decoded
  bool operator==(const PrinterInfo&) const = default;
};

struct PrintersRequest {
  std::uint64_t req_id = 0;
  bool operator==(const PrintersRequest&) const = default;
};
struct PrinterList {
  std::uint64_t req_id = 0;
  std::vector<PrinterInfo> printers;  // at most 64
  std::optional<PrinterListError> error;
  bool operator==(const PrinterList&) const = default;
};
struct PrintJob {
  std::uint64_t job_id = 0;
  FileId file_id{};
  std::string name;  // one path component
  std::string mime;  // 1 to 127 bytes
  std::uint64_t size = 0;
  PrintOptions options;
  bool operator==(const PrintJob&) const = default;
};
struct PrintStatus {
  std::uint64_t job_id = 0;
  PrintJobState state = PrintJobState::Unknown;
  std::optional<std::string> reason;  // a short word such as "disabled"
  std::optional<std::string> detail;  // for people; cut to 256 bytes when decoded
  std::optional<std::uint32_t> pages_done;
  std::optional<std::uint32_t> pages_total;
  bool operator==(const PrintStatus&) const = default;
};

using PrintMsg = std::variant<PrintersRequest, PrinterList, PrintJob, PrintStatus>;

// NotMine outside 0xC8-0xCB; then "missing CBOR flag", "cbor: ...", and the
// record's checks in order: a list's "too many printers", "print printer
// name", "too many papers", "print paper"; a job's "print mime", the inbox-name
// refusal, "print name must be one component", "print file too large", "print
// printer", "print copies", "page range", "print paper". Statuses and
// details are cut to 256 bytes. Stateless.
FamilyDecode<PrintMsg> decode_print_msg(const Frame& frame);

// The checks of a printer list: count first, then each printer in order.
std::expected<void, ProtocolError> check_printer_list(const std::vector<PrinterInfo>& printers);

// Only the decoding of a job's map (with its options): 101 "cbor: ..." on failure.
std::expected<PrintJob, ProtocolError> decode_print_job(ByteView payload);

// Any record as its frame (flags 0x01); the decoder's checks are not applied.
// Booleans and the papers array are always written.
Frame encode_print_message(const PrintMsg& msg);

// The status that answers a job while printing from the phone is off.
PrintStatus print_disabled_refusal(std::uint64_t job_id);

// Without CAP_PRINT in peer_caps: 100 "peer does not support print frames;
// nothing sent" and write is not called. Otherwise write's result.
std::expected<void, ProtocolError> send_print_message(std::uint32_t peer_caps, const PrintMsg& msg,
                                                      const FrameWriter& write);

std::string_view word_of(PrinterListError v);
std::string_view word_of(PrintJobState v);
cbor::Status read_value(cbor::Decoder& d, PrinterListError& out);
cbor::Status read_value(cbor::Decoder& d, PrintJobState& out);
cbor::Status read_value(cbor::Decoder& d, PrinterInfo& out);

}  // namespace velkrin::families
