/*
 * Connects the edit code to the real shell and to a live phone session. The opener passes its
 * calls on to the platform's shell functions. The link holds a session handle and sends edit
 * records and files through it.
 */
#include "host/edit/edit_link.h"

#include "core/features/senders.h"
#include "core/session/file_sender.h"

namespace velkrin::host::edit {

namespace {

class ShellEditOpener final : public EditOpener {
 public:
  std::expected<std::optional<std::string>, platform::EditOpenFailure> open_for_edit(
      const std::filesystem::path& file) override {
    return platform::shell_open_for_edit(file);
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    return platform::shell_reveal(file);
  }
  void mark_from_outside(const std::filesystem::path& file) override { platform::shell_mark_from_outside(file); }
};

class SessionEditLink final : public EditLink {
 public:
  explicit SessionEditLink(std::shared_ptr<session::SessionHandle> session) : session_(std::move(session)) {}
  bool takes_edits() const override { return (session_->peer_caps & families::CAP_EDIT) != 0; }
  std::expected<void, wire::ProtocolError> send(const families::EditMsg& msg) override {
    return features::send_edit_message(*session_, msg);
  }
  std::expected<void, wire::ProtocolError> send_file(const std::filesystem::path& path,
                                                     const wire::FileMeta& meta) override {
    // Resets the session's send state before the transfer starts, so that nothing of an earlier
    // send is left in it.
    session::set_send_state(*session_, 0, 0, 0);
    auto sent = session::send_file(*session_, path, meta);
    if (!sent) return std::unexpected(sent.error());
    return {};
  }

 private:
  // Shared ownership keeps the handle alive as long as the link, even after others have let it go.
  const std::shared_ptr<session::SessionHandle> session_;
};

}  // namespace

std::shared_ptr<EditOpener> shell_edit_opener() { return std::make_shared<ShellEditOpener>(); }

std::shared_ptr<EditLink> session_edit_link(std::shared_ptr<session::SessionHandle> session) {
  // No session gives no link, so the methods above can use session_ without a check.
  if (!session) return nullptr;
  return std::make_shared<SessionEditLink>(std::move(session));
}

}  // namespace velkrin::host::edit
