/*
 * Decodes, checks and encodes the four print records, and sends them to a peer that supports
 * printing. decode_print_msg picks the record from the frame type and reads its CBOR map; printer
 * lists and jobs must then also pass their checks before they are handed on. Encoding goes the
 * other way without those checks, so a sender that wants them applied has to run them first. No
 * state is kept between calls.
 */
#include "core/families/print.h"

#include "core/wire/inbox_name.h"

namespace velkrin::families {

// Unknown has its own entry in both tables, so the fallback word matters only for a value outside
// the enum.
std::string_view word_of(PrinterListError v) { return enum_word(v, kPrinterListErrorWords, "unknown"); }
std::string_view word_of(PrintJobState v) { return enum_word(v, kPrintJobStateWords, "unknown"); }
cbor::Status read_value(cbor::Decoder& d, PrinterListError& out) {
  return read_enum(d, out, kPrinterListErrorWords, std::optional(PrinterListError::Unknown), WordForm::Text);
}
cbor::Status read_value(cbor::Decoder& d, PrintJobState& out) {
  return read_enum(d, out, kPrintJobStateWords, std::optional(PrintJobState::Unknown), WordForm::Text);
}

cbor::Status read_value(cbor::Decoder& d, PrinterInfo& p) {
  // Absence of the booleans and the papers means false and empty; null is a wrong type.
  auto papers = [&p](cbor::Decoder& e) { return read_text_list(e, p.papers); };
  // status goes through cbor::optional, so a null there counts as absent, unlike a null for the
  // booleans or papers.
  return cbor::read_map(d, {cbor::required("name", p.name), absent_default("default", p.is_default),
                            absent_default("color", p.color), absent_default("duplex", p.duplex),
                            absent_default_with("papers", papers), cbor::optional("status", p.status)});
}

// Checking stops at the first failure, so a printer with both a bad name and too many papers is
// reported for its name.
std::expected<void, ProtocolError> check_printer_list(const std::vector<PrinterInfo>& printers) {
  if (printers.size() > kPrintersMax) return std::unexpected(family_error("too many printers"));
  for (const PrinterInfo& p : printers) {
    if (auto ok = check_print_text(p.name, "printer name"); !ok) return ok;
    // The limit is for each printer, so a full list may carry 64 * 64 = 4096 papers.
    if (p.papers.size() > kPapersMax) return std::unexpected(family_error("too many papers"));
    for (const std::string& paper : p.papers)
      if (auto ok = check_print_text(paper, "paper"); !ok) return ok;
  }
  return {};
}

// Judges the shape of the map only. A job with an empty mime or a size above kPrintFileMax decodes
// here and is refused by check_print_job, so a direct caller gets unchecked values.
std::expected<PrintJob, ProtocolError> decode_print_job(ByteView payload) {
  return wire::decode_cbor_body<PrintJob>(payload, [](cbor::Decoder& d, PrintJob& j) {
    return cbor::read_map(
        d, {cbor::required("job_id", j.job_id), cbor::required("file_id", j.file_id), cbor::required("name", j.name),
            cbor::required("mime", j.mime), cbor::required("size", j.size), cbor::required("options", j.options)});
  });
}

namespace {

std::expected<void, ProtocolError> check_print_job(const PrintJob& j) {
  if (j.mime.empty() || j.mime.size() > kMimeMax) return std::unexpected(family_error("print mime"));
  if (auto ok = wire::check_inbox_name(j.name); !ok) return ok;
  // Whatever check_inbox_name accepts, a name with a slash such as "a/b.pdf" does not get past
  // this line.
  if (j.name.find('/') != std::string::npos) return std::unexpected(family_error("print name must be one component"));
  if (j.size > kPrintFileMax) return std::unexpected(family_error("print file too large"));
  const PrintOptions& o = j.options;
  if (auto ok = check_print_text(o.printer, "printer"); !ok) return ok;
  if (o.copies < 1 || o.copies > 99) return std::unexpected(family_error("print copies"));
  // The ranges are computed again by the print runner; here only the text is judged.
  if (o.pages)
    if (auto r = parse_page_ranges(*o.pages); !r) return std::unexpected(r.error());
  if (o.paper)
    if (auto ok = check_print_text(*o.paper, "paper"); !ok) return ok;
  return {};
}

}  // namespace

FamilyDecode<PrintMsg> decode_print_msg(const Frame& frame) {
  // The mask clears the two low bits, so 0xC8 to 0xCB all give 0xC8, while 0xCC stays 0xCC and is
  // not ours. This works because the four types are consecutive and start at a multiple of four.
  if ((frame.type & 0xFC) != PRINTERS_REQUEST) return NotMine{};
  // Tested after the type, so a frame of another family without the flag is NotMine and not
  // malformed.
  if ((frame.flags & wire::kFlagCbor) == 0) return malformed(kMissingCborFlag);
  switch (frame.type) {
    case PRINTERS_REQUEST: {
      auto r = wire::decode_cbor_body<PrintersRequest>(frame.payload, [](cbor::Decoder& d, PrintersRequest& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id)});
      });
      if (!r) return malformed(std::move(r.error()));
      return PrintMsg{*r};
    }
    case PRINTER_LIST: {
      auto r = wire::decode_cbor_body<PrinterList>(frame.payload, [](cbor::Decoder& d, PrinterList& m) {
        auto printers = [&m](cbor::Decoder& e) {
          return cbor::read_array(e, [&m](cbor::Decoder& x) -> cbor::Status {
            // A fresh record for each element, so a printer without a status cannot inherit the
            // one before it.
            PrinterInfo p;
            // One bad printer ends the array and makes the whole list malformed; printers read
            // before it are not delivered.
            if (auto st = read_value(x, p); !st) return st;
            m.printers.push_back(std::move(p));
            return {};
          });
        };
        return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required_with("printers", printers),
                                  cbor::optional("error", m.error)});
      });
      if (!r) return malformed(std::move(r.error()));
      // An overlong status is shortened instead of refused; check_printer_list does not look at
      // it.
      for (PrinterInfo& p : r->printers)
        if (p.status) truncate_to_256(*p.status);
      if (auto ok = check_printer_list(r->printers); !ok) return malformed(std::move(ok.error()));
      return PrintMsg{std::move(*r)};
    }
    case PRINT_JOB: {
      auto r = decode_print_job(frame.payload);
      if (!r) return malformed(std::move(r.error()));
      if (auto ok = check_print_job(*r); !ok) return malformed(std::move(ok.error()));
      return PrintMsg{std::move(*r)};
    }
    // Only PRINT_STATUS can arrive here: the mask let four types through and the other three have
    // their own cases.
    default: {
      auto r = wire::decode_cbor_body<PrintStatus>(frame.payload, [](cbor::Decoder& d, PrintStatus& m) {
        return cbor::read_map(
            d, {cbor::required("job_id", m.job_id), cbor::required("state", m.state),
                cbor::optional("reason", m.reason), cbor::optional("detail", m.detail),
                cbor::optional("pages_done", m.pages_done), cbor::optional("pages_total", m.pages_total)});
      });
      if (!r) return malformed(std::move(r.error()));
      // Only detail is cut; reason keeps the length it was received with.
      if (r->detail) truncate_to_256(*r->detail);
      return PrintMsg{std::move(*r)};
    }
  }
}

namespace {

void encode_printer(cbor::Encoder& e, const PrinterInfo& p) {
  // Five keys are written even when they hold defaults, and status makes the sixth.
  e.map(p.status ? 6 : 5);
  e.key("name").text(p.name);
  e.key("default").boolean(p.is_default);
  e.key("color").boolean(p.color);
  e.key("duplex").boolean(p.duplex);
  e.key("papers");
  encode_text_list(e, p.papers);
  if (p.status) e.key("status").text(*p.status);
}

}  // namespace

Frame encode_print_message(const PrintMsg& msg) {
  // One overload for each record. std::visit needs all of them, so a type added to PrintMsg does
  // not compile until it is encoded here.
  struct {
    Frame operator()(const PrintersRequest& m) const {
      cbor::Encoder e;
      e.map(1).key("req_id").uint(m.req_id);
      return family_frame(PRINTERS_REQUEST, e);
    }
    Frame operator()(const PrinterList& m) const {
      cbor::Encoder e;
      e.map(m.error ? 3 : 2).key("req_id").uint(m.req_id);
      e.key("printers").array(m.printers.size());
      for (const PrinterInfo& p : m.printers) encode_printer(e, p);
      if (m.error) e.key("error").text(word_of(*m.error));
      return family_frame(PRINTER_LIST, e);
    }
    Frame operator()(const PrintJob& m) const {
      cbor::Encoder e;
      e.map(6).key("job_id").uint(m.job_id);
      e.key("file_id").bytes(m.file_id);
      e.key("name").text(m.name);
      e.key("mime").text(m.mime);
      e.key("size").uint(m.size);
      // The value for this key comes from encode_print_options, which must write exactly one item
      // or the six-entry map is broken.
      e.key("options");
      encode_print_options(e, m.options);
      return family_frame(PRINT_JOB, e);
    }
    Frame operator()(const PrintStatus& m) const {
      cbor::Encoder e;
      // Counts presence, not value: pages_done holding 0 is still an entry. With reason and
      // pages_done set the count is 2 + 1 + 0 + 1 + 0 = 4, and a key added below must be added
      // here too.
      e.map(2 + (m.reason ? 1 : 0) + (m.detail ? 1 : 0) + (m.pages_done ? 1 : 0) + (m.pages_total ? 1 : 0));
      e.key("job_id").uint(m.job_id);
      e.key("state").text(word_of(m.state));
      if (m.reason) e.key("reason").text(*m.reason);
      if (m.detail) e.key("detail").text(*m.detail);
      if (m.pages_done) e.key("pages_done").uint(*m.pages_done);
      if (m.pages_total) e.key("pages_total").uint(*m.pages_total);
      return family_frame(PRINT_STATUS, e);
    }
  } visitor;
  return std::visit(visitor, msg);
}

PrintStatus print_disabled_refusal(std::uint64_t job_id) {
  PrintStatus s;
  s.job_id = job_id;
  s.state = PrintJobState::Error;
  s.reason = "disabled";
  s.detail = std::string(kPrintDisabledDetail);
  // The present text is well under 256 bytes, so this changes nothing unless kPrintDisabledDetail
  // grows past the limit the decoder applies.
  truncate_to_256(*s.detail);
  return s;
}

std::expected<void, ProtocolError> send_print_message(std::uint32_t peer_caps, const PrintMsg& msg,
                                                      const FrameWriter& write) {
  // All four records need CAP_PRINT, statuses included, unlike send_open_message, which lets a
  // result through without a capability.
  return send_if_peer_cap(peer_caps, CAP_PRINT, kNoPrintFrames, encode_print_message, msg, write);
}

}  // namespace velkrin::families
