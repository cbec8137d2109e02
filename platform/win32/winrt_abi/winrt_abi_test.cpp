// The runtime's foundation under wine: each declared parameterised IID
// derived again from its signature, waiting for asynchronous calls however
// they end, activation through a handed-in runtime, and the system's
// runtime answering "unsupported" for a class it lacks.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/win32/winrt_abi/async.h"
#include "platform/win32/winrt_abi/data_pdf.h"
#include "platform/win32/winrt_abi/devices_bluetooth.h"
#include "platform/win32/winrt_abi/devices_enumeration.h"
#include "platform/win32/winrt_abi/fakes.h"
#include "platform/win32/winrt_abi/runtime.h"
#include "platform/win32/winrt_abi/storage.h"
#include "platform/win32/winrt_abi/ui_notifications.h"

namespace velkrin::platform::win32::winrt {
namespace {

using namespace std::chrono_literals;
using testing::Ending;
using testing::FakeAction;
using testing::FakeOperation;
using testing::FakeRuntime;
using testing::guid_text;

// The IID of a parameterised instance: the first 16 bytes of SHA-1 over
// the runtime's namespace GUID and the UTF-8 signature, as a version 5 UUID.
std::string derived_iid(const std::string& signature) {
  // Held as plain bytes because the hash takes the fields in big-endian order, whereas a GUID in
  // Windows memory stores its first three fields little-endian.
  const std::array<unsigned char, 16> space{0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                            0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  // SHA-1 yields 20 bytes; the last four are dropped when the GUID is put together.
  std::array<BYTE, 20> digest{};
  DWORD size = digest.size();
  // Hashing needs no stored key, so no key container is opened. The text returned on failure can't
  // equal an IID, so the comparison fails and shows the reason.
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return "no provider";
  CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash);
  CryptHashData(hash, space.data(), space.size(), 0);
  // Continues the same hash, so the digest covers the namespace followed directly by the
  // signature, without a terminating zero.
  CryptHashData(hash, reinterpret_cast<const BYTE*>(signature.data()), signature.size(), 0);
  CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &size, 0);
  CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
  // Puts version 5 into the high four bits and the UUID variant (binary 10) into the top two bits
  // of byte 8. In the reference value CDB5EFB3-5788-509D-9BE1-71CCB8A3362A this shows as the 5 of
  // 509D and the 9 of 9BE1.
  digest[6] = (digest[6] & 0x0f) | 0x50;
  digest[8] = (digest[8] & 0x3f) | 0x80;
  GUID g{};
  // Reads the digest as big-endian: bytes CD B5 EF B3 become 0xCDB5EFB3. Widening to DWORD before
  // the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
  g.Data1 = (DWORD{digest[0]} << 24) | (DWORD{digest[1]} << 16) | (DWORD{digest[2]} << 8) | digest[3];
  g.Data2 = static_cast<WORD>((digest[4] << 8) | digest[5]);
  g.Data3 = static_cast<WORD>((digest[6] << 8) | digest[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = digest[8 + i];
  return guid_text(g);
}

// A declared IID beside the signature it must follow from; name serves the failure message.
struct Instance {
  const char* name;
  const char* signature;
  GUID iid;
};

// An asynchronous operation brings two parameterised types, the operation and its completion
// handler, each with its own IID. Both entries share a name, so the signature in the failure
// message tells them apart.
template <typename Of>
void add_operation(std::vector<Instance>& out, const char* name) {
  out.push_back({name, Of::signature, Of::operation});
  out.push_back({name, Of::completed_signature, Of::completed});
}

// Built on the first call and kept. A newly declared parameterised type is checked only once it is
// added here.
std::vector<Instance>& instances() {
  static std::vector<Instance> all = [] {
    std::vector<Instance> v;
    add_operation<StorageFileOperation>(v, "StorageFile");
    add_operation<PdfDocumentOperation>(v, "PdfDocument");
    v.push_back({"Toast activated", ToastActivatedHandlerOf::signature, ToastActivatedHandlerOf::handler});
    add_operation<DeviceInformationCollectionOperation>(v, "DeviceInformationCollection");
    add_operation<BluetoothLEDeviceOperation>(v, "BluetoothLEDevice");
    add_operation<GattSessionOperation>(v, "GattSession");
    add_operation<GattStatusOperation>(v, "GattCommunicationStatus");
    add_operation<GattCharacteristicsResultOperation>(v, "GattCharacteristicsResult");
    add_operation<GattDeviceServicesResultOperation>(v, "GattDeviceServicesResult");
    v.push_back({"DeviceInformation vector", DeviceInformationVectorOf::signature, DeviceInformationVectorOf::vector});
    v.push_back({"GattCharacteristic vector", GattCharacteristicVectorOf::signature, GattCharacteristicVectorOf::vector});
    v.push_back({"GattDeviceService vector", GattDeviceServiceVectorOf::signature, GattDeviceServiceVectorOf::vector});
    v.push_back({"Value changed", ValueChangedHandlerOf::signature, ValueChangedHandlerOf::handler});
    v.push_back({"Connection status", ConnectionStatusHandlerOf::signature, ConnectionStatusHandlerOf::handler});
    return v;
  }();
  return all;
}

TEST(WinrtAbi, EveryParameterisedIidFollowsFromItsSignature) {
  // The rule itself, on an instance whose IID Windows' own headers list.
  EXPECT_EQ(derived_iid("pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1)"),
            "CDB5EFB3-5788-509D-9BE1-71CCB8A3362A");
  // With the known value above confirming the derivation, a mismatch in this loop alone points to
  // a declared signature or IID.
  for (const auto& instance : instances()) {
    EXPECT_EQ(derived_iid(instance.signature), guid_text(instance.iid)) << instance.name << ": " << instance.signature;
  }
}

TEST(WinrtAbi, AwaitTellsHowAnActionEnded) {
  // Declared first, so it is destroyed after the references that the test creates later.
  Apartment apartment;
  const struct {
    Ending ending;
    HRESULT expected;
  } cases[] = {
      {Ending::at_once, S_OK},
      {Ending::later, S_OK},
      {Ending::error, E_ACCESSDENIED},
      {Ending::canceled, kAsyncCanceled},
  };
  for (const auto& c : cases) {
    // The same error code goes into each case, yet it may surface only where the action ends in
    // error.
    Ref<FakeAction> action(new FakeAction(c.ending, E_ACCESSDENIED));
    EXPECT_EQ(await(action.get(), 30s), c.expected) << static_cast<int>(c.ending);
    // An action that ended by itself, even as canceled, must not have been asked to cancel by the
    // wait.
    EXPECT_FALSE(action->cancel_asked);
  }
}

TEST(WinrtAbi, AnActionThatNeverEndsIsCancelledAtItsLimit) {
  Apartment apartment;
  Ref<FakeAction> action(new FakeAction(Ending::never));
  // The short limit is meant to run out: the wait must report its own timeout code and also ask
  // the action to cancel.
  EXPECT_EQ(await(action.get(), 100ms), kAsyncTimedOut);
  EXPECT_TRUE(action->cancel_asked);
}

TEST(WinrtAbi, AnErrorWithoutAnErrorCodeIsStillAFailure) {
  Apartment apartment;
  // The status says error while the code says S_OK. Passing the code on unchanged would look like
  // success, so await has to answer some failure instead.
  Ref<FakeAction> action(new FakeAction(Ending::error, S_OK));
  EXPECT_TRUE(FAILED(await(action.get(), 30s)));
}

// A stand-in storage file: only its identity matters.
class Marker final : public testing::FakeObject<IStorageFile> {
 public:
  // Names the interface this object stands for; the activation test later queries for the same
  // IID.
  Marker() : FakeObject(kIidStorageFile) {}
};

TEST(WinrtAbi, AwaitHandsOverAnOperationsResult) {
  Apartment apartment;
  Ref<Marker> marker(new Marker);
  for (const Ending ending : {Ending::at_once, Ending::later}) {
    Ref<FakeOperation<StorageFileOperation>> operation(
        new FakeOperation<StorageFileOperation>(marker.get(), ending));
    // Fresh in each pass, so the pointer from the first ending can't satisfy the check for the
    // second.
    Ref<IStorageFile> result;
    ASSERT_EQ(await(operation.get(), 30s, result.put()), S_OK);
    EXPECT_EQ(result.get(), marker.get());
  }
  // The operation is given a marker although it fails, so the empty result below shows that await
  // hands nothing over on error.
  Ref<FakeOperation<StorageFileOperation>> failing(
      new FakeOperation<StorageFileOperation>(marker.get(), Ending::error, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  Ref<IStorageFile> none;
  EXPECT_EQ(await(failing.get(), 30s, none.put()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(none);
}

// Makes a new Marker for each activation, which lets the test recognise an object that came from
// this factory.
class MarkerFactory final : public testing::FakeObject<IActivationFactory> {
 public:
  MarkerFactory() : FakeObject(kIidActivationFactory) {}
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = new Marker;
    return S_OK;
  }
};

TEST(WinrtAbi, ActivationGoesThroughTheHandedInRuntime) {
  Apartment apartment;
  FakeRuntime fake;
  Ref<MarkerFactory> factory(new MarkerFactory);
  fake.add(L"Velkrin.Marker", factory.get());
  // Declared after fake and therefore destroyed before it, so the fake runtime outlives the scope
  // that refers to it.
  ScopedRuntime scoped(fake);
  Ref<IInspectable> made;
  ASSERT_EQ(activate_instance(L"Velkrin.Marker", made.put()), S_OK);
  Ref<IStorageFile> file;
  // The object arrives as IInspectable; answering to the storage file IID shows that it is a
  // Marker from the registered factory.
  EXPECT_EQ(made.as(kIidStorageFile, file), S_OK);
  const HRESULT absent = activate_instance(L"Velkrin.Absent", made.put());
  EXPECT_TRUE(is_unsupported(absent)) << hresult_text(absent);
}

TEST(WinrtAbi, TheSystemAnswersUnsupportedForAClassItLacks) {
  Apartment apartment;
  // Which of the system classes exist depends on the machine, so either outcome is accepted for
  // them, but a failure must count as unsupported.
  for (const wchar_t* name : {kClassPdfDocument, L"Windows.UI.Notifications.ToastNotificationManager",
                              L"Windows.Devices.Bluetooth.BluetoothLEDevice", L"Velkrin.NoSuchClass"}) {
    Ref<IInspectable> factory;
    const HRESULT hr = runtime().activation_factory(name, kIidInspectable, factory.put_void());
    if (SUCCEEDED(hr)) continue;  // a system that has the class
    EXPECT_TRUE(is_unsupported(hr)) << hresult_text(hr);
  }
  Ref<IInspectable> none;
  // Asked again outside the loop, because there a success is skipped; for this made-up name a
  // success would be wrong.
  EXPECT_TRUE(FAILED(runtime().activation_factory(L"Velkrin.NoSuchClass", kIidInspectable, none.put_void())));
}

TEST(WinrtAbi, HStringsCarryUtf8BothWays) {
  // Holds characters of two, three and four UTF-8 bytes. The four-byte one needs a surrogate pair
  // in UTF-16, so a conversion handling single units would lose it.
  const std::string text = "Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x93\xB1";
  HString h;
  ASSERT_EQ(HString::make(std::string_view(text), h), S_OK);
  EXPECT_EQ(utf8_of(h.get()), text);
  // An empty HSTRING is represented by a null handle, and a default string_view has a null data
  // pointer; both must come through as empty text.
  HString empty;
  ASSERT_EQ(HString::make(std::string_view(), empty), S_OK);
  EXPECT_EQ(utf8_of(empty.get()), "");
}

}  // namespace
}  // namespace velkrin::platform::win32::winrt
