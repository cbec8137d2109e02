// Linux registers no application that prints documents for this program:
// both verbs answer "no association" (31).
#include "platform/printing.h"

namespace velkrin::platform {

ShellPrintOutcome shell_print_document(const std::filesystem::path&, const std::string&, bool is_default) {
  constexpr int kNoAssociation = 31;
  ShellPrintOutcome out{kNoAssociation, std::nullopt};
  if (is_default) out.print_code = kNoAssociation;
  return out;
}

}  // namespace velkrin::platform
