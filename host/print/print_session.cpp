/*
 * Connects the print tool to a session in both directions: a handler passes incoming messages to
 * the tool together with a sender for the replies.
 */
#include "host/print/print_session.h"

#include "core/features/senders.h"

namespace velkrin::host::print {

PrintSender session_print_sender(std::shared_ptr<session::SessionHandle> session) {
  return [session = std::move(session)](const families::PrintMsg& msg) -> std::expected<void, std::string> {
    // A null session gives an error result instead of a crash.
    if (!session) return std::unexpected(std::string("no session"));
    if (auto sent = features::send_print_message(*session, msg); !sent) return std::unexpected(sent.error().display());
    return {};
  };
}

void install_print_handler(const std::shared_ptr<PrintTool>& tool, const std::string& peer_id,
                           const std::string& peer_name, session::SessionHandle& session) {
  // Held weakly because the tool's waiting jobs hold senders, which own the session; a strong
  // pointer would close the ring.
  std::weak_ptr<PrintTool> weak_tool = tool;
  session.handlers.at<families::ExtensionFamily::Print>().set(
      [weak_tool, peer_id, peer_name](const session::SessionRef& s, families::PrintMsg msg) {
        auto tool = weak_tool.lock();
        if (!tool) return;
        tool->on_print_request(peer_id, peer_name, session_print_sender(s), std::move(msg), s->connection_rank);
      });
}

}  // namespace velkrin::host::print
