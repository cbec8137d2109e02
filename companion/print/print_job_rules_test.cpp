/*
 * Runs the rules over tables of inputs where several could apply, so that the order in which they
 * are tried is tested as well as their content. The cleaning test covers both what is dropped and
 * how the limit counts. The last status checks go on to the translated word and therefore need a
 * language set first.
 */
#include "companion/print/print_job_rules.h"

#include <gtest/gtest.h>

#include "companion/catalog/catalog.h"

namespace velkrin::companion {
namespace {

TEST(PrintKindFor, FirstMatchingRuleDecides) {
  // The name "pdf" has no dot and so no extension, while "Report.PDF" shows that case is ignored.
  struct Case {
    const char* mime;
    const char* name;
    PrintKind want;
  } cases[] = {
      {"application/octet-stream", "Report.PDF", PrintKind::Pdf},
      {"application/pdf", "scan", PrintKind::Pdf},
      {"application/octet-stream", "notes.md", PrintKind::Text},
      {"image/svg+xml", "logo.svg", PrintKind::Unsupported},
      {"IMAGE/JPEG", "x", PrintKind::Image},
      {"application/octet-stream", "IMG_1.HEIC", PrintKind::Image},
      // A PDF name wins over an image MIME type: the PDF rule comes first.
      {"image/png", "a.pdf", PrintKind::Pdf},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "a", PrintKind::Office},
      {"application/msword", "a", PrintKind::Office},
      {"text/plain", "budget.xlsx", PrintKind::Office},
      {"text/csv", "a", PrintKind::Text},
      {"application/json", "a", PrintKind::Text},
      {"application/zip", "a.zip", PrintKind::Unsupported},
      {"application/octet-stream", "pdf", PrintKind::Unsupported},
      {"application/octet-stream", "archive.tar.c", PrintKind::Text},
      {"", "", PrintKind::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_kind_for(c.mime, c.name), c.want) << c.mime << " " << c.name;
  }
}

TEST(CleanPrinterText, DropsControlsAndCutsCharacters) {
  EXPECT_EQ(clean_printer_text("Office\tLaser\n"), "OfficeLaser");
  // U+0085 is dropped although it takes two bytes in UTF-8; U+00A0, just past the dropped range,
  // stays.
  EXPECT_EQ(clean_printer_text("A\x7f" "B\xc2\x85" "C\xc2\xa0" "D"), "ABC\xc2\xa0" "D");
  EXPECT_EQ(clean_printer_text(std::string(200, 'x')), std::string(120, 'x'));
  // 120 characters, not bytes: two-byte letters are kept whole.
  std::string e_acute;
  for (int i = 0; i < 130; ++i) e_acute += "\xc3\xa9";
  // The 130 letters are cut to 120 of two bytes each, which makes 240 bytes.
  EXPECT_EQ(clean_printer_text(e_acute).size(), 240u);
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long, and is kept.
  EXPECT_EQ(clean_printer_text("\xff" "a"), "\xef\xbf\xbd" "a");
  EXPECT_EQ(clean_printer_text("\x01\x02"), "");
}

TEST(PrinterStatusKey, FirstListedConditionWins) {
  using namespace printer_bits;
  // Pairs of bits check the rank; rows with only busy, toner_low or a bit outside printer_bits
  // expect no word.
  struct Case {
    std::uint32_t bits;
    const char* want;  // null: no word
  } cases[] = {
      {0, nullptr},
      {busy, nullptr},
      {toner_low, nullptr},
      {busy | toner_low | 0x400, nullptr},
      {paused | error, "printer.status.error"},
      {offline | paper_jam, "printer.status.offline"},
      {paper_jam | paper_out, "printer.status.jam"},
      {paper_out, "printer.status.paperOut"},
      {paper_problem | door_open, "printer.status.paperProblem"},
      {door_open | no_toner, "printer.status.door"},
      {no_toner | error, "printer.status.toner"},
      {paused, "printer.status.paused"},
      {paused | user_intervention, "printer.status.paused"},
      {user_intervention | not_available, "printer.status.attention"},
      {not_available | busy, "printer.status.unavailable"},
  };
  for (const auto& c : cases) {
    const auto key = printer_status_key(c.bits);
    // A null want must not reach string_view, whose construction from a null pointer is undefined,
    // so the two outcomes are compared separately.
    if (c.want) {
      EXPECT_EQ(key, std::optional<std::string_view>(c.want)) << std::hex << c.bits;
    } else {
      EXPECT_EQ(key, std::nullopt) << std::hex << c.bits;
    }
  }
  // The expected words are English, so the locale is set before they are looked up.
  set_locale("en");
  EXPECT_EQ(printer_status_word(paused), "Paused");
  EXPECT_EQ(printer_status_word(no_toner), "Out of toner");
}

}  // namespace
}  // namespace velkrin::companion
