/*
 * Declares the binary interfaces through which a toast is made, listened to and shown. The factory
 * turns an XML document into a toast, a second interface of the toast takes its tag, a handler
 * joins through the Activated event, and a notifier obtained from the manager's statics shows it.
 * Calls go by position in the vtable, so the methods of a struct must keep the system's order; a
 * struct may stop early but must not leave out a method before one that is called.
 */
#pragma once
// Windows.UI.Notifications: a toast made from an XML document, its tag, its
// activation event (a click on the toast or on one of its buttons, with
// that element's arguments), and the notifier that shows it for an
// application identifier.
#include "platform/win32/winrt_abi/data_xml_dom.h"
#include "platform/win32/winrt_abi/foundation.h"

namespace velkrin::platform::win32::winrt {

inline constexpr wchar_t kClassToastNotification[] = L"Windows.UI.Notifications.ToastNotification";
inline constexpr wchar_t kClassToastNotificationManager[] = L"Windows.UI.Notifications.ToastNotificationManager";

// Declared ahead because the handler description names it as Sender, while the interface itself
// takes that handler in add_Activated.
struct IToastNotification;

// TypedEventHandler<ToastNotification, IInspectable>: Activated's handler.
struct ToastActivatedHandlerOf {
  using Sender = IToastNotification*;
  using Args = IInspectable*;
  // The GUID inside the rc(...) part is the toast's default interface and must stay equal to
  // kIidToastNotification below.
  static constexpr const char* signature =
      "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.UI.Notifications.ToastNotification;"
      "{997e2675-059e-4e60-8b06-1760917c8b80});cinterface(IInspectable))";
  // Follows from the signature text by hashing, so the two change together; the ABI test derives
  // it again and compares.
  static constexpr GUID handler{0xab54de2d, 0x97d9, 0x5528, {0xb6, 0xad, 0x10, 0x5a, 0xfe, 0x15, 0x65, 0x30}};
};
using IToastActivatedHandler = ITypedEventHandler<ToastActivatedHandlerOf>;

inline constexpr GUID kIidToastNotification{
    0x997e2675, 0x059e, 0x4e60, {0x8b, 0x06, 0x17, 0x60, 0x91, 0x7c, 0x8b, 0x80}};
// add_Activated is the sixth method here. The five before it hold their slots even if nobody calls
// them: dropping one would send the call to a different function.
struct IToastNotification : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IXmlDocument** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
  // Dismissed's handler is a TypedEventHandler of its own; never added.
  virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Activated(IToastActivatedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
};

inline constexpr GUID kIidToastNotification2{
    0x9dfb9fd1, 0x143a, 0x490e, {0x90, 0xbf, 0xb9, 0xfb, 0xa7, 0x13, 0x2d, 0xe7}};
struct IToastNotification2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Tag(HSTRING value) = 0;
};

inline constexpr GUID kIidToastActivatedEventArgs{
    0xe3bf92f3, 0xc197, 0x436f, {0x82, 0x65, 0x06, 0x25, 0x82, 0x4f, 0x8d, 0xac}};
// The handler receives its arguments as a plain IInspectable and has to query for this interface
// before it can read them.
struct IToastActivatedEventArgs : IInspectable {
  // The string handed out belongs to the caller, who must delete it, as with HSTRING out
  // parameters in general.
  virtual HRESULT STDMETHODCALLTYPE get_Arguments(HSTRING* value) = 0;
};

inline constexpr GUID kIidToastNotificationFactory{
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** toast) = 0;
};

inline constexpr GUID kIidToastNotifier{0x75927b93, 0x03f3, 0x41ec, {0x91, 0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7}};
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* toast) = 0;
};

inline constexpr GUID kIidToastNotificationManagerStatics{
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
struct IToastNotificationManagerStatics : IInspectable {
  // Takes no identifier; it also keeps CreateToastNotifierWithId in the second slot.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, IToastNotifier** notifier) = 0;
};

}  // namespace velkrin::platform::win32::winrt
