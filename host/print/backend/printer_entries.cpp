/*
 * Copies each spooler printer into an entry, arranging its papers by id while the ids are still at
 * hand, since only the names are kept. The finished entries are then sorted once.
 */
#include "host/print/backend/printer_entries.h"

#include <algorithm>

#include "companion/print/print_job_rules.h"

namespace velkrin::host::print {

std::vector<PrinterEntry> printer_entries(const platform::SpoolerList& list) {
  std::vector<PrinterEntry> out;
  for (const auto& p : list.printers) {
    PrinterEntry e;
    e.port = p.port;
    e.info.name = p.name;
    auto papers = p.papers;
    if (p.current_paper) {
      // Rotating keeps the other papers in order: with id 5 current, Letter, A4, Legal becomes
      // Legal, Letter, A4. An id not in the list moves nothing.
      auto cur = std::find_if(papers.begin(), papers.end(),
                              [&](const platform::SpoolerPaper& s) { return s.id == *p.current_paper; });
      if (cur != papers.end()) std::rotate(papers.begin(), cur, cur + 1);
    }
    for (auto& paper : papers) e.info.papers.push_back(std::move(paper.name));
    e.info.status = companion::printer_status_word(p.status);
    e.info.is_default = list.default_name && *list.default_name == p.name;
    e.info.color = p.color;
    e.info.duplex = p.duplex;
    out.push_back(std::move(e));
  }
  // The sort must be stable, or the non-default printers could lose the spooler's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const PrinterEntry& a, const PrinterEntry& b) { return a.info.is_default && !b.info.is_default; });
  return out;
}

}  // namespace velkrin::host::print
