/*
 * Checks how spooler data becomes printer entries, and the bounds on the PDF render width. The
 * entry tests build a spooler list in memory, pass it to printer_entries and compare order,
 * papers, flags and status words, so no real printer is needed. The width test calls
 * pdf_render_width directly.
 */
#include "host/print/backend/printer_entries.h"

#include <gtest/gtest.h>

#include <cmath>

#include "companion/catalog/catalog.h"
#include "host/print/backend/spooler_backend.h"

namespace velkrin::host::print {
namespace {

// Leaves papers, current paper, colour and duplex at their defaults, so a test sets just the
// fields it is about.
platform::SpoolerPrinter spooled(std::string name, std::uint32_t status = 0) {
  platform::SpoolerPrinter p;
  p.name = std::move(name);
  p.port = "USB001";
  p.status = status;
  return p;
}

std::vector<std::string> names(const std::vector<PrinterEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.info.name);
  return out;
}

TEST(PrinterEntries, DefaultFirstOthersInSpoolerOrder) {
  platform::SpoolerList list;
  list.printers = {spooled("B"), spooled("A"), spooled("C"), spooled("Home")};
  list.default_name = "Home";
  const auto entries = printer_entries(list);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Home", "B", "A", "C"}));
  EXPECT_TRUE(entries[0].info.is_default);
  EXPECT_FALSE(entries[1].info.is_default);
  EXPECT_EQ(entries[0].port, "USB001");

  // No default, or one that is not listed: nothing is marked or moved.
  list.default_name = "Gone";
  EXPECT_EQ(names(printer_entries(list)), (std::vector<std::string>{"B", "A", "C", "Home"}));
  list.default_name.reset();
  for (const auto& e : printer_entries(list)) EXPECT_FALSE(e.info.is_default);
}

// The ids are deliberately out of order, so sorting by id would fail here. Id 77 matches no paper
// and must give the same result as having no current paper.
TEST(PrinterEntries, CurrentPaperFirst) {
  auto p = spooled("Laser");
  p.papers = {{"Letter", 1}, {"A4", 9}, {"Legal", 5}};
  struct Case {
    std::optional<std::uint16_t> current;
    std::vector<std::string> want;
  } cases[] = {
      {9, {"A4", "Letter", "Legal"}},
      {5, {"Legal", "Letter", "A4"}},
      {1, {"Letter", "A4", "Legal"}},
      {77, {"Letter", "A4", "Legal"}},
      {std::nullopt, {"Letter", "A4", "Legal"}},
  };
  for (const auto& c : cases) {
    p.current_paper = c.current;
    platform::SpoolerList list;
    list.printers = {p};
    EXPECT_EQ(printer_entries(list).at(0).info.papers, c.want);
  }
}

TEST(PrinterEntries, StatusWordAndCapabilities) {
  // The expected words are English catalog text, so the language is fixed first.
  companion::set_locale("en");
  platform::SpoolerList list;
  auto colour = spooled("Colour", 0x200 | 0x20000);  // busy, toner low: no word
  colour.color = true;
  colour.duplex = true;
  // Two bits still give one word: 0x1 alone is Paused, but together with 0x2 the error word wins.
  list.printers = {spooled("Jammed", 0x80 | 0x8), spooled("Stopped", 0x1 | 0x2), spooled("Held", 0x1), colour};
  const auto e = printer_entries(list);
  EXPECT_EQ(e[0].info.status, "Offline");
  EXPECT_EQ(e[1].info.status, "Printer error");
  EXPECT_EQ(e[2].info.status, "Paused");
  EXPECT_EQ(e[3].info.status, std::nullopt);
  EXPECT_TRUE(e[3].info.color && e[3].info.duplex);
  EXPECT_FALSE(e[0].info.color || e[0].info.duplex);
}

// Covers truncation, both limits, a negative width and NaN, which must end at the lower limit.
TEST(PdfRenderWidth, FollowsThePrinterWithinBounds) {
  EXPECT_EQ(pdf_render_width(1240.9), 1240u);
  EXPECT_EQ(pdf_render_width(100), 600u);
  EXPECT_EQ(pdf_render_width(-5), 600u);
  EXPECT_EQ(pdf_render_width(9000), 5000u);
  EXPECT_EQ(pdf_render_width(std::nan("")), 600u);
}

}  // namespace
}  // namespace velkrin::host::print
