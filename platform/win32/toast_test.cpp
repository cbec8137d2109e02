// Toasts with buttons under wine, against fakes of the notification
// classes: the XML loaded as given, the toast tagged and shown by the
// notifier of the identifier asked, a click's arguments handed to the
// handler, handlers removed when a toast is not shown or is forgotten,
// and the Start-menu shortcut that carries the identifier.
#include "platform/toast.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/win32/plain_toast.h"
#include "platform/win32/toast_shortcut.h"
#include "platform/win32/winrt_abi/fakes.h"
#include "platform/win32/winrt_abi/runtime.h"
#include "platform/win32/winrt_abi/ui_notifications.h"

namespace velkrin::platform {
namespace {

namespace rt = win32::winrt;
using rt::Ref;
using rt::testing::FakeRuntime;

// What the fakes record and how they are told to answer. The fakes share it and lock mu wherever
// they touch it; the tests read and set it without the lock, between calls, when no click thread
// is running.
struct Log {
  std::mutex mu;
  std::vector<std::string> loaded;  // the XML texts loaded
  std::vector<std::string> tags;
  std::vector<std::string> notifier_ids;
  int shown = 0;
  int removed = 0;
  HRESULT load_result = S_OK;
  HRESULT show_result = S_OK;
  // The handlers of the toasts made, by token, while registered.
  std::map<std::int64_t, Ref<rt::IToastActivatedHandler>> handlers;
  // Tokens count from 1 in the order handlers are registered, so in a fresh Log the nth toast with
  // a handler gets token n.
  std::int64_t next_token = 1;
};

// One object with two interfaces, as show_xml_toast needs: it queries IXmlDocumentIO to load the
// text, then IXmlDocument to hand to the toast factory.
class FakeXml final : public rt::testing::FakeObject<rt::IXmlDocument, rt::IXmlDocumentIO> {
 public:
  explicit FakeXml(std::shared_ptr<Log> log)
      : FakeObject(rt::kIidXmlDocument, rt::kIidXmlDocumentIO), log_(std::move(log)) {}
  HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) override {
    std::lock_guard lock(log_->mu);
    // A refused text is not recorded, so loaded lists just the accepted ones.
    if (FAILED(log_->load_result)) return log_->load_result;
    log_->loaded.push_back(rt::utf8_of(xml));
    return S_OK;
  }

 private:
  std::shared_ptr<Log> log_;
};

class XmlFactory final : public rt::testing::FakeObject<IActivationFactory> {
 public:
  explicit XmlFactory(std::shared_ptr<Log> log) : FakeObject(rt::kIidActivationFactory), log_(std::move(log)) {}
  // FakeXml reaches IInspectable through two bases, so the cast names one of them; without it the
  // conversion would be ambiguous.
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = static_cast<rt::IXmlDocument*>(new FakeXml(log_));
    return S_OK;
  }

 private:
  std::shared_ptr<Log> log_;
};

// show_xml_toast uses put_Tag, add_Activated and remove_Activated; the other methods are there to
// complete the interface and answer E_NOTIMPL.
class FakeToast final : public rt::testing::FakeObject<rt::IToastNotification, rt::IToastNotification2> {
 public:
  explicit FakeToast(std::shared_ptr<Log> log)
      : FakeObject(rt::kIidToastNotification, rt::kIidToastNotification2), log_(std::move(log)) {}
  // Comma operator: the out pointer is cleared first, then E_NOTIMPL is the value returned.
  HRESULT STDMETHODCALLTYPE get_Content(rt::IXmlDocument** v) override { return *v = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** v) override { return *v = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_Activated(rt::IToastActivatedHandler* handler, EventRegistrationToken* token) override {
    std::lock_guard lock(log_->mu);
    token->value = log_->next_token++;
    // The caller's Ref drops its own reference after the call, so the map needs one too: AddRef
    // takes it and the Ref built next holds it.
    handler->AddRef();
    log_->handlers[token->value] = Ref<rt::IToastActivatedHandler>(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) override {
    std::lock_guard lock(log_->mu);
    // erase gives 1 for a registered token and 0 for an unknown one, so removing the same token
    // twice counts once.
    log_->removed += static_cast<int>(log_->handlers.erase(token.value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) override {
    std::lock_guard lock(log_->mu);
    log_->tags.push_back(rt::utf8_of(value));
    return S_OK;
  }

 private:
  std::shared_ptr<Log> log_;
};

class ToastFactory final : public rt::testing::FakeObject<rt::IToastNotificationFactory> {
 public:
  explicit ToastFactory(std::shared_ptr<Log> log)
      : FakeObject(rt::kIidToastNotificationFactory), log_(std::move(log)) {}
  HRESULT STDMETHODCALLTYPE CreateToastNotification(rt::IXmlDocument* content, rt::IToastNotification** toast) override {
    // Catches a document that was lost between loading the XML and making the toast.
    if (content == nullptr) return E_POINTER;
    *toast = new FakeToast(log_);
    return S_OK;
  }

 private:
  std::shared_ptr<Log> log_;
};

class FakeNotifier final : public rt::testing::FakeObject<rt::IToastNotifier> {
 public:
  explicit FakeNotifier(std::shared_ptr<Log> log) : FakeObject(rt::kIidToastNotifier), log_(std::move(log)) {}
  HRESULT STDMETHODCALLTYPE Show(rt::IToastNotification* toast) override {
    std::lock_guard lock(log_->mu);
    if (toast == nullptr) return E_POINTER;
    // Checked before counting, so a failing show_result leaves shown as it was. By now the toast
    // has its tag and handler, which makes this the late failure that show_xml_toast must undo.
    if (FAILED(log_->show_result)) return log_->show_result;
    ++log_->shown;
    return S_OK;
  }

 private:
  std::shared_ptr<Log> log_;
};

class FakeManager final : public rt::testing::FakeObject<rt::IToastNotificationManagerStatics> {
 public:
  explicit FakeManager(std::shared_ptr<Log> log)
      : FakeObject(rt::kIidToastNotificationManagerStatics), log_(std::move(log)) {}
  HRESULT STDMETHODCALLTYPE CreateToastNotifier(rt::IToastNotifier** n) override { return *n = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id, rt::IToastNotifier** notifier) override {
    {
      std::lock_guard lock(log_->mu);
      log_->notifier_ids.push_back(rt::utf8_of(id));
    }
    *notifier = new FakeNotifier(log_);
    return S_OK;
  }

 private:
  std::shared_ptr<Log> log_;
};

// The activation arguments Windows hands a click on the toast or a button.
class FakeActivatedArgs final : public rt::testing::FakeObject<rt::IToastActivatedEventArgs> {
 public:
  explicit FakeActivatedArgs(std::string arguments)
      : FakeObject(rt::kIidToastActivatedEventArgs), arguments_(std::move(arguments)) {}
  // The caller owns the string on return: release gives it up, so text's destructor does not free
  // it.
  HRESULT STDMETHODCALLTYPE get_Arguments(HSTRING* value) override {
    rt::HString text;
    const HRESULT hr = rt::HString::make(std::string_view(arguments_), text);
    *value = text.release();
    return hr;
  }

 private:
  std::string arguments_;
};

// Registers the fakes under the class names show_xml_toast asks for; each test installs fake_ with
// a ScopedRuntime before it shows anything. A test gets a new fixture, hence a new Log with tokens
// from 1, while the program's list of kept toasts carries on from test to test.
class XmlToasts : public ::testing::Test {
 protected:
  XmlToasts() {
    Ref<XmlFactory> xml(new XmlFactory(log_));
    Ref<ToastFactory> toasts(new ToastFactory(log_));
    Ref<FakeManager> manager(new FakeManager(log_));
    fake_.add(rt::kClassXmlDocument, static_cast<IActivationFactory*>(xml.get()));
    fake_.add(rt::kClassToastNotification, static_cast<rt::IToastNotificationFactory*>(toasts.get()));
    fake_.add(rt::kClassToastNotificationManager, static_cast<rt::IToastNotificationManagerStatics*>(manager.get()));
  }
  // Clicks the toast registered under `token` as Windows does.
  void click(std::int64_t token, const std::string& arguments) {
    // Taken out under the lock and invoked after it is released: std::mutex is not recursive, so a
    // callback that reached a fake would otherwise block.
    Ref<rt::IToastActivatedHandler> handler;
    {
      std::lock_guard lock(log_->mu);
      const auto it = log_->handlers.find(token);
      // Returns from click alone; the test goes on with the failure recorded.
      ASSERT_NE(it, log_->handlers.end());
      handler = it->second;
    }
    Ref<FakeActivatedArgs> args(new FakeActivatedArgs(arguments));
    // From a thread of the system's, as Windows calls it.
    std::thread([&] { EXPECT_EQ(handler->Invoke(nullptr, static_cast<rt::IToastActivatedEventArgs*>(args.get())), S_OK); })
        .join();
  }
  // Shared with the fakes: toasts outlive a test in the program's list.
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  FakeRuntime fake_;
};

TEST_F(XmlToasts, ShowsTheXmlAsGivenUnderTheIdentifierAndTag) {
  rt::ScopedRuntime scoped(fake_);
  // A phone notification's toast with two buttons, an é and a middle dot.
  const std::string xml =
      "<toast launch=\"action=open&amp;uid=7\"><visual><binding template=\"ToastGeneric\"><text>Caf\xC3\xA9</text>"
      "<text>Hi</text><text placement=\"attribution\">Mail \xC2\xB7 iPhone</text></binding></visual><actions>"
      "<action content=\"Reply\" arguments=\"action=positive&amp;uid=7\"/>"
      "<action content=\"Clear\" arguments=\"action=negative&amp;uid=7\"/></actions></toast>";
  std::vector<std::string> clicks;
  std::mutex clicks_mu;
  // The toast stays in the kept list after the test while the lambda refers to locals; this holds
  // because click is what invokes handlers here.
  auto shown = show_xml_toast("app.velkrin.companion", xml, "7", [&](std::string arguments) {
    std::lock_guard lock(clicks_mu);
    clicks.push_back(std::move(arguments));
  });
  ASSERT_TRUE(shown) << shown.error();
  // The text went to UTF-16 for LoadXml and back to UTF-8 in the fake, so equality also covers the
  // é and the middle dot.
  EXPECT_EQ(log_->loaded, std::vector<std::string>{xml});
  EXPECT_EQ(log_->tags, std::vector<std::string>{"7"});
  EXPECT_EQ(log_->notifier_ids, std::vector<std::string>{"app.velkrin.companion"});
  EXPECT_EQ(log_->shown, 1);
  ASSERT_EQ(log_->handlers.size(), 1u);
  const std::int64_t token = log_->handlers.begin()->first;
  // The buttons' and the body's arguments, as Windows reports them.
  for (const char* arguments : {"action=positive&uid=7", "action=negative&uid=7", "action=open&uid=7"}) {
    // The arguments carry a bare ampersand where the XML has an escaped one, since a handler gets
    // the parsed attribute value.
    click(token, arguments);
  }
  EXPECT_EQ(clicks, (std::vector<std::string>{"action=positive&uid=7", "action=negative&uid=7", "action=open&uid=7"}));
}

// Two points of failure: LoadXml fails before a toast exists, so there is nothing to undo; Show
// fails after add_Activated, so the handler must be taken off again.
TEST_F(XmlToasts, FailuresLeaveNoHandlerBehind) {
  rt::ScopedRuntime scoped(fake_);
  log_->load_result = E_INVALIDARG;  // XML the system refuses
  auto refused = show_xml_toast("app.velkrin.companion", "<toast", "1", [](std::string) {});
  ASSERT_FALSE(refused);
  // 0x80070057 is E_INVALIDARG: the code the system gave has to reach the caller's text.
  EXPECT_NE(refused.error().find("0x80070057"), std::string::npos) << refused.error();
  EXPECT_EQ(log_->shown, 0);

  log_->load_result = S_OK;
  log_->show_result = E_ACCESSDENIED;  // notifications turned off for the program
  auto off = show_xml_toast("app.velkrin.companion", "<toast/>", "2", [](std::string) {});
  ASSERT_FALSE(off);
  EXPECT_TRUE(log_->handlers.empty());
  // The one removal belongs to the second call, as the first never reached add_Activated.
  EXPECT_EQ(log_->removed, 1);
}

// The kept list holds 32 toasts. After tokens 1 to 100 it holds 69 to 100, so 32 handlers stay and
// 68 were removed, the 100 of the last check. Toasts of earlier tests fall out first and are
// counted in their own Logs.
TEST_F(XmlToasts, TheOldestToastsHandlersAreRemovedOnceForgotten) {
  rt::ScopedRuntime scoped(fake_);
  // Enough toasts to push every earlier test's out as well.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(show_xml_toast("app.velkrin.companion", "<toast/>", std::to_string(i),
                                                           [](std::string) {}));
  // The newest ones keep their handler; the first of this test is gone.
  EXPECT_GE(log_->removed, 1);
  EXPECT_FALSE(log_->handlers.contains(1));
  EXPECT_TRUE(log_->handlers.contains(100));
  EXPECT_EQ(static_cast<int>(log_->handlers.size()) + log_->removed, 100);
}

// show_plain_toast builds the XML itself, so this covers its escaping, its tag prefix and the
// wrapper that drops a click's arguments. The identifier sits in a process-wide object and
// outlasts the test, which is why it is set again at the end.
TEST_F(XmlToasts, APlainToastStandsInForTheBalloonOnceWindowsKnowsTheProgram) {
  rt::ScopedRuntime scoped(fake_);
  std::atomic<int> clicks{0};
  win32::use_app_id_for_plain_toasts("");
  // While no identifier is known, show_plain_toast returns false before it builds any XML, so
  // nothing reaches the fakes.
  EXPECT_FALSE(win32::show_plain_toast("Saved", "x", 3, [&] { ++clicks; }));
  EXPECT_TRUE(log_->loaded.empty());

  win32::use_app_id_for_plain_toasts("app.velkrin.companion");
  // The ampersand, angle brackets and quotes come out escaped, and the final 0x01 byte is dropped
  // as a control character. Id 3 becomes the tag n3.
  ASSERT_TRUE(win32::show_plain_toast("Photo saved & copied", "<Pictures>\\Velkrin \"x\"\x01", 3, [&] { ++clicks; }));
  ASSERT_EQ(log_->loaded.size(), 1u);
  EXPECT_EQ(log_->loaded[0],
            "<toast><visual><binding template=\"ToastGeneric\"><text>Photo saved &amp; copied</text>"
            "<text>&lt;Pictures&gt;\\Velkrin &quot;x&quot;</text></binding></visual></toast>");
  EXPECT_EQ(log_->tags, std::vector<std::string>{"n3"});
  EXPECT_EQ(log_->notifier_ids, std::vector<std::string>{"app.velkrin.companion"});
  ASSERT_EQ(log_->handlers.size(), 1u);
  click(log_->handlers.begin()->first, "");
  // Raised on click's own thread, hence the atomic.
  EXPECT_EQ(clicks, 1);
  win32::use_app_id_for_plain_toasts("");
}

// Uses no fixture and no ScopedRuntime, so the classes are looked up in the system itself, and the
// result depends on where the test runs.
TEST(XmlToastsOnThisSystem, WithoutTheClassesShowingFails) {
  // Wine has no notification classes: the caller falls back to the balloon.
  auto shown = show_xml_toast("app.velkrin.companion", "<toast/>", "1", [](std::string) {});
  if (shown) GTEST_SKIP() << "this system shows toasts";
  EXPECT_FALSE(shown.error().empty());
}

TEST(AppShortcut, CarriesTheIdentifierAndIsLeftAloneOnceThere) {
  // ensure_app_shortcut and shortcut_app_id need a thread that has entered COM; this covers the
  // whole test.
  rt::Apartment apartment;
  testing::TempDir dir;
  // The folder does not exist yet, so making it is part of what is tested; the ü checks that a
  // path outside ASCII gets through to Save.
  const auto shortcut = dir.path() / L"Start Men\u00fc" / L"Velkrin.lnk";
  // No such file is made: the link just records the path.
  const auto target = dir.path() / L"velkrin.exe";
  ASSERT_TRUE(win32::ensure_app_shortcut(shortcut, target, "app.velkrin.companion"));
  ASSERT_TRUE(std::filesystem::exists(shortcut));
  // An existing shortcut is not rewritten.
  const auto written = std::filesystem::last_write_time(shortcut);
  // A different identifier on purpose: if the file were rewritten, the read-back below would find
  // it.
  ASSERT_TRUE(win32::ensure_app_shortcut(shortcut, target, "another.id"));
  EXPECT_EQ(std::filesystem::last_write_time(shortcut), written);
  auto id = win32::shortcut_app_id(shortcut);
  // 0x80004001 is E_NOTIMPL; another error still fails the test below.
  if (!id && id.error().find("0x80004001") != std::string::npos) {
    GTEST_SKIP() << "this system's shell links keep no properties (wine): the identifier is read back on Windows only";
  }
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "app.velkrin.companion");
}

}  // namespace
}  // namespace velkrin::platform
