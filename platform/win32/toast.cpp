// Toasts with buttons through the Windows Runtime's notification classes:
// the XML loaded into a Windows XML document, a toast made from it with its
// tag and our activation handler, shown by the notifier of the application
// identifier. Windows shows toasts of a program outside an app package only
// for an identifier that a Start-menu shortcut carries: prepare_toasts
// makes it. Without the classes (wine, or a Windows without them) showing
// fails and callers fall back to the balloon.
#include "platform/toast.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <deque>
#include <mutex>

#include "platform/program_path.h"
#include "platform/win32/plain_toast.h"
#include "platform/win32/toast_shortcut.h"
#include "platform/win32/winrt_abi/object.h"
#include "platform/win32/winrt_abi/runtime.h"
#include "platform/win32/winrt_abi/ui_notifications.h"

namespace velkrin::platform {

namespace {

namespace rt = win32::winrt;
using rt::Ref;

// Shown toasts are kept with their handler so that a click still reaches
// us while the toast is in the action centre; a toast this far back has
// long been replaced there.
constexpr std::size_t kToastsKept = 32;

class ActivatedHandler final : public rt::Object<rt::IToastActivatedHandler> {
 public:
  explicit ActivatedHandler(ToastActivated on_activated)
      : rt::Object<rt::IToastActivatedHandler>({rt::ToastActivatedHandlerOf::handler}),
        on_activated_(std::move(on_activated)) {}
  HRESULT STDMETHODCALLTYPE Invoke(rt::IToastNotification*, IInspectable* args) override {
    std::string arguments;
    Ref<rt::IToastActivatedEventArgs> activated;
    if (args != nullptr &&
        SUCCEEDED(args->QueryInterface(rt::kIidToastActivatedEventArgs, activated.put_void())) && activated) {
      rt::HString text;
      if (SUCCEEDED(activated->get_Arguments(text.put()))) arguments = rt::utf8_of(text.get());
    }
    on_activated_(std::move(arguments));
    return S_OK;
  }

 private:
  ToastActivated on_activated_;
};

struct Kept {
  Ref<rt::IToastNotification> toast;
  std::optional<EventRegistrationToken> token;
};

struct KeptToasts {
  std::mutex mu;
  std::deque<Kept> toasts;  // guarded by mu; oldest first
};

KeptToasts& kept() {
  static auto* k = new KeptToasts;  // never destroyed: a click may come while the process exits
  return *k;
}

void keep(Kept toast) {
  std::deque<Kept> gone;
  {
    KeptToasts& k = kept();
    std::lock_guard lock(k.mu);
    k.toasts.push_back(std::move(toast));
    while (k.toasts.size() > kToastsKept) {
      gone.push_back(std::move(k.toasts.front()));
      k.toasts.pop_front();
    }
  }
  for (auto& old : gone)
    if (old.token) (void)old.toast->remove_Activated(*old.token);
}

struct PlainToastId {
  std::mutex mu;
  std::string app_id;  // guarded by mu; empty until Windows knows the program
};

PlainToastId& plain_toast_id() {
  static auto* id = new PlainToastId;  // never destroyed, as the toasts it names
  return *id;
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters are not allowed in XML text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n') out += c;
    }
  }
}

std::unexpected<std::string> fail(HRESULT hr) {
  if (rt::is_unsupported(hr)) return std::unexpected(std::string("toasts with buttons are not available on this system"));
  return std::unexpected(rt::hresult_text(hr));
}

}  // namespace

std::expected<void, std::string> show_xml_toast(std::string_view app_id, std::string_view xml, std::string_view tag,
                                                ToastActivated on_activated) {
  rt::Apartment apartment;
  Ref<IInspectable> instance;
  HRESULT hr = rt::activate_instance(rt::kClassXmlDocument, instance.put());
  Ref<rt::IXmlDocumentIO> loader;
  if (SUCCEEDED(hr)) hr = instance.as(rt::kIidXmlDocumentIO, loader);
  rt::HString text;
  if (SUCCEEDED(hr)) hr = rt::HString::make(xml, text);
  if (SUCCEEDED(hr)) hr = loader->LoadXml(text.get());
  Ref<rt::IXmlDocument> document;
  if (SUCCEEDED(hr)) hr = instance.as(rt::kIidXmlDocument, document);

  Ref<rt::IToastNotificationFactory> factory;
  if (SUCCEEDED(hr)) {
    hr = rt::runtime().activation_factory(rt::kClassToastNotification, rt::kIidToastNotificationFactory,
                                          factory.put_void());
  }
  Kept shown;
  if (SUCCEEDED(hr)) hr = factory->CreateToastNotification(document.get(), shown.toast.put());
  if (SUCCEEDED(hr) && !shown.toast) hr = E_POINTER;
  Ref<rt::IToastNotification2> tagged;
  if (SUCCEEDED(hr)) hr = shown.toast.as(rt::kIidToastNotification2, tagged);
  rt::HString tag_text;
  if (SUCCEEDED(hr)) hr = rt::HString::make(tag, tag_text);
  if (SUCCEEDED(hr)) hr = tagged->put_Tag(tag_text.get());
  if (SUCCEEDED(hr) && on_activated) {
    Ref<rt::IToastActivatedHandler> handler(new ActivatedHandler(std::move(on_activated)));
    EventRegistrationToken token{};
    hr = shown.toast->add_Activated(handler.get(), &token);
    if (SUCCEEDED(hr)) shown.token = token;
  }

  Ref<rt::IToastNotificationManagerStatics> manager;
  if (SUCCEEDED(hr)) {
    hr = rt::runtime().activation_factory(rt::kClassToastNotificationManager, rt::kIidToastNotificationManagerStatics,
                                          manager.put_void());
  }
  rt::HString id;
  if (SUCCEEDED(hr)) hr = rt::HString::make(app_id, id);
  Ref<rt::IToastNotifier> notifier;
  if (SUCCEEDED(hr)) hr = manager->CreateToastNotifierWithId(id.get(), notifier.put());
  if (SUCCEEDED(hr)) hr = notifier->Show(shown.toast.get());
  if (FAILED(hr)) {
    // Nothing of ours stays with a toast that was not shown.
    if (shown.token) (void)shown.toast->remove_Activated(*shown.token);
    return fail(hr);
  }
  keep(std::move(shown));
  return {};
}

void prepare_toasts(std::string_view app_id) {
  const auto program = program_path();
  if (!program) return;
  PWSTR programs = nullptr;
  rt::Apartment apartment;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &programs))) {
    const std::filesystem::path shortcut = std::filesystem::path(programs) / L"Velkrin.lnk";
    if (win32::ensure_app_shortcut(shortcut, *program, app_id)) win32::use_app_id_for_plain_toasts(app_id);
  }
  CoTaskMemFree(programs);
}

namespace win32 {

void use_app_id_for_plain_toasts(std::string_view app_id) {
  PlainToastId& id = plain_toast_id();
  std::lock_guard lock(id.mu);
  id.app_id = std::string(app_id);
}

bool show_plain_toast(std::string_view title, std::string_view text, std::uint64_t id, std::function<void()> clicked) {
  std::string app_id;
  {
    PlainToastId& known = plain_toast_id();
    std::lock_guard lock(known.mu);
    app_id = known.app_id;
  }
  if (app_id.empty()) return false;
  std::string xml = "<toast><visual><binding template=\"ToastGeneric\"><text>";
  append_escaped(xml, title);
  xml += "</text><text>";
  append_escaped(xml, text);
  xml += "</text></binding></visual></toast>";
  // Tagged apart from the phone's toasts, whose tags are their numbers.
  return show_xml_toast(app_id, xml, "n" + std::to_string(id),
                        [clicked = std::move(clicked)](std::string) {
                          if (clicked) clicked();
                        })
      .has_value();
}

}  // namespace win32

}  // namespace velkrin::platform
