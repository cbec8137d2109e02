// The camera module loaded the way the camera service loads it: the library
// by path, its class object, an activator, the media source and a sample
// from its stream, all through the system's interfaces. Under wine, a step
// its Media Foundation does not implement (E_NOTIMPL) ends the test as
// skipped, naming the step.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <propvarutil.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "camera-module/com/mf_missing.h"

namespace {

using velkrin::platform::win32::camera_com::IKsControl;
using velkrin::platform::win32::camera_com::IMFMediaStream2;
using velkrin::platform::win32::camera_com::IMFSampleAllocatorControl;
using velkrin::platform::win32::camera_com::kIidKsControl;
using velkrin::platform::win32::camera_com::kIidMediaStream2;
using velkrin::platform::win32::camera_com::kIidSampleAllocatorControl;
using velkrin::platform::win32::camera_com::MFSampleAllocatorUsage;

// The same id is written out as text in the registry key of
// RegistersItsOwnPathAndUnregistersTwice, so the two must change together.
constexpr CLSID kCameraClass{0x6F3A2C51, 0x8B1D, 0x4E7A, {0x9C, 0x42, 0x2B, 0x5D, 0x0E, 0x6A, 0x9F, 0x13}};
constexpr GUID kSomeKey{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, LPVOID*);
using NoArguments = HRESULT(WINAPI*)();

// An export of the module as the function type it has.
template <typename F>
F export_of(HMODULE module, const char* name) {
  // GetProcAddress returns one generic function type. Going through void (*)() keeps compilers
  // from warning about a cast between unrelated function types. A name the module does not export
  // stays null through both casts, which SetUp checks before a test calls it.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// An owned reference, released at the end of its scope.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  // Nulling p after the release lets a test drop a reference early, and the destructor then finds
  // nothing left to release.
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  // Hands out the address of p without releasing what p holds, so the Ref has to be empty at this
  // point. It suits calls that take void**; calls with a typed out parameter get &ref.p instead.
  void** out() { return reinterpret_cast<void**>(&p); }
};

std::wstring module_path() {
  // The build names the module by its path on the build machine; wine shows
  // that file system as drive Z.
  std::wstring path = L"Z:";
  // Turns /build/cam.dll into Z:\build\cam.dll. The path is widened char by char with no decoding,
  // so it has to be plain ASCII.
  for (const char c : std::string(VELKRIN_VCAM_MODULE)) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

class CameraModule : public ::testing::Test {
 protected:
  // A failed assertion or a skip returns from here at once, and GoogleTest still runs TearDown
  // afterwards. The members therefore start out null or false, and TearDown undoes what their
  // values show was reached.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_LITE))) GTEST_SKIP() << "MFStartup failed";
    started_ = true;
    module_ = LoadLibraryW(module_path().c_str());
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed with " << GetLastError();
    get_class_object_ = export_of<GetClassObject>(module_, "DllGetClassObject");
    can_unload_ = export_of<NoArguments>(module_, "DllCanUnloadNow");
    register_ = export_of<NoArguments>(module_, "DllRegisterServer");
    unregister_ = export_of<NoArguments>(module_, "DllUnregisterServer");
    ASSERT_TRUE(get_class_object_ && can_unload_ && register_ && unregister_);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp. The Refs of a test are locals of its body, so they
    // have released their objects before the module's code is unmapped here.
    if (module_) FreeLibrary(module_);
    if (started_) MFShutdown();
    CoUninitialize();
  }

  // Callers do not release the result. The factory is a static object whose AddRef and Release
  // return fixed numbers, so a reference kept here neither leaks nor holds the module loaded.
  IClassFactory* factory() {
    IClassFactory* f = nullptr;
    EXPECT_EQ(get_class_object_(kCameraClass, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    return f;
  }

  bool started_ = false;
  HMODULE module_ = nullptr;
  GetClassObject get_class_object_ = nullptr;
  NoArguments can_unload_ = nullptr;
  NoArguments register_ = nullptr;
  NoArguments unregister_ = nullptr;
};

// A step wine's Media Foundation may not implement: E_NOTIMPL skips.
#define STEP(expr, name)                                                       \
  do {                                                                         \
    const HRESULT step_hr = (expr);                                            \
    if (step_hr == E_NOTIMPL) GTEST_SKIP() << "wine does not implement " name; \
    ASSERT_EQ(step_hr, S_OK) << name;                                          \
  } while (false)

TEST_F(CameraModule, ClassObjectAnswersOnlyItsClassAndFactoryInterfaces) {
  // Starts as a non-null value so that the null check further down proves a refused call cleared
  // it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object_(IID_IUnknown, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  // With both a wrong class and a null pointer the class error wins; the next line shows the
  // pointer error once the class is right.
  EXPECT_EQ(get_class_object_(IID_IUnknown, IID_IClassFactory, nullptr), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(get_class_object_(kCameraClass, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(get_class_object_(kCameraClass, IID_IMFActivate, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(get_class_object_(kCameraClass, IID_IUnknown, &a), S_OK);
  ASSERT_EQ(get_class_object_(kCameraClass, IID_IClassFactory, &b), S_OK);
  EXPECT_EQ(a, b);  // the one static factory

  IClassFactory* f = factory();
  ASSERT_NE(f, nullptr);
  // Only the activator's own interfaces are made, and a refused one leaves
  // nothing alive.
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IMFMediaSource, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // Any non-null outer object is a request for aggregation. The factory merely serves as a pointer
  // at hand.
  EXPECT_EQ(f->CreateInstance(reinterpret_cast<IUnknown*>(f), IID_IMFActivate, &p), CLASS_E_NOAGGREGATION);
  // S_OK means the module may be unloaded, so the refused creations above left no live object.
  // After that a server lock has to keep the module loaded by itself, and releasing the lock has
  // to undo it.
  EXPECT_EQ(can_unload_(), S_OK);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  EXPECT_EQ(can_unload_(), S_FALSE);
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(CameraModule, ActivatorKeepsTheCameraServicesAttributes) {
  Ref<IMFActivate> activator;
  ASSERT_EQ(factory()->CreateInstance(nullptr, IID_IMFActivate, activator.out()), S_OK);
  Ref<IMFAttributes> attributes;
  ASSERT_EQ(activator->QueryInterface(IID_IMFAttributes, attributes.out()), S_OK);

  EXPECT_EQ(attributes->SetString(kSomeKey, L"Velkrin"), S_OK);
  UINT32 length = 0;
  EXPECT_EQ(attributes->GetStringLength(kSomeKey, &length), S_OK);
  // The length leaves out the terminator: "Velkrin" has 7 characters and needs a buffer of 8, so
  // the buffer of 4 below is refused.
  EXPECT_EQ(length, 7u);
  wchar_t small[4];
  EXPECT_EQ(attributes->GetString(kSomeKey, small, 4, nullptr), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  UINT32 n = 0;
  // A key that exists with another type is a type error. The subtype key further down was never
  // set and gets the not-found answer instead.
  EXPECT_EQ(attributes->GetUINT32(kSomeKey, &n), MF_E_INVALIDTYPE);
  const UINT8 blob[3] = {1, 2, 3};
  EXPECT_EQ(attributes->SetBlob(MF_MT_USER_DATA, blob, 3), S_OK);
  // Two 32-bit numbers packed into one item, the width 1280 in the high half and the height 720 in
  // the low half.
  EXPECT_EQ(attributes->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{1280} << 32) | 720), S_OK);
  EXPECT_EQ(attributes->GetUINT32(MF_MT_SUBTYPE, &n), MF_E_ATTRIBUTENOTFOUND);

  // The system's own store agrees with ours item for item.
  Ref<IMFAttributes> copy;
  ASSERT_EQ(MFCreateAttributes(&copy.p, 1), S_OK);
  ASSERT_EQ(attributes->CopyAllItems(copy.p), S_OK);
  UINT32 count = 0;
  EXPECT_EQ(copy->GetCount(&count), S_OK);
  // The string, the blob and the frame size; the failed reads above must not have added an item.
  EXPECT_EQ(count, 3u);
  BOOL same = FALSE;
  EXPECT_EQ(attributes->Compare(copy.p, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
  EXPECT_TRUE(same);
  UINT64 size = 0;
  EXPECT_EQ(copy->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
  EXPECT_EQ(size, (UINT64{1280} << 32) | 720);
}

TEST_F(CameraModule, ActivatedSourceStartsAndItsStreamAnswersASampleRequest) {
  Ref<IMFActivate> activator;
  ASSERT_EQ(factory()->CreateInstance(nullptr, IID_IMFActivate, activator.out()), S_OK);
  EXPECT_EQ(can_unload_(), S_FALSE);

  Ref<IMFMediaSource> source;
  STEP(activator->ActivateObject(IID_IMFMediaSource, source.out()), "ActivateObject");
  {
    Ref<IMFMediaSource> again;
    // The second activation adds a reference of its own. The inner scope releases it, so it cannot
    // hold the source alive when the unload checks at the end run.
    ASSERT_EQ(activator->ActivateObject(IID_IMFMediaSource, again.out()), S_OK);
    EXPECT_EQ(again.p, source.p);  // one source per activator
  }
  // The source keeps the module loaded after its activator is gone.
  activator.reset();
  EXPECT_EQ(can_unload_(), S_FALSE);

  {
    Ref<IKsControl> ks;
    ASSERT_EQ(source->QueryInterface(kIidKsControl, ks.out()), S_OK);
    // The null arguments are harmless because the source's KsProperty ignores its parameters and
    // returns the module's fixed kind of answer.
    EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, nullptr), HRESULT(0x80070492));
    Ref<IMFGetService> service;
    ASSERT_EQ(source->QueryInterface(IID_IMFGetService, service.out()), S_OK);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(service->GetService(GUID_NULL, IID_IUnknown, &p), MF_E_UNSUPPORTED_SERVICE);
    Ref<IMFSampleAllocatorControl> allocators;
    ASSERT_EQ(source->QueryInterface(kIidSampleAllocatorControl, allocators.out()), S_OK);
    DWORD input = 9;
    MFSampleAllocatorUsage usage{};
    EXPECT_EQ(allocators->GetAllocatorUsage(1, &input, &usage), MF_E_INVALIDSTREAMNUMBER);
    Ref<IUnknown> none;
    EXPECT_EQ(source->QueryInterface(IID_IMFActivate, none.out()), E_NOINTERFACE);
    // Pause is refused here even before the source has been started.
    EXPECT_EQ(source->Pause(), MF_E_INVALID_STATE_TRANSITION);
  }

  // Pick the smallest of the three types, as the camera service may.
  Ref<IMFPresentationDescriptor> pd;
  STEP(source->CreatePresentationDescriptor(&pd.p), "CreatePresentationDescriptor");
  BOOL selected = FALSE;
  Ref<IMFStreamDescriptor> sd;
  // The stream comes selected by default, so the descriptor can be passed to Start below without
  // selecting it first.
  ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, &sd.p), S_OK);
  EXPECT_TRUE(selected);
  Ref<IMFMediaTypeHandler> handler;
  ASSERT_EQ(sd->GetMediaTypeHandler(&handler.p), S_OK);
  DWORD types = 0;
  ASSERT_EQ(handler->GetMediaTypeCount(&types), S_OK);
  // Asserted rather than expected, because the type at index 2 is fetched next.
  ASSERT_EQ(types, 3u);
  Ref<IMFMediaType> small;
  ASSERT_EQ(handler->GetMediaTypeByIndex(2, &small.p), S_OK);
  // The system reads the type with its own keys.
  GUID subtype{}, major{};
  EXPECT_EQ(small->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
  EXPECT_TRUE(IsEqualGUID(subtype, MFVideoFormat_NV12));
  EXPECT_EQ(small->GetMajorType(&major), S_OK);
  EXPECT_TRUE(IsEqualGUID(major, MFMediaType_Video));
  // Attribute reads are typed, so `wide` picks the getter: a 64-bit item read through GetUINT32
  // would fail even with the right value. The sample size is that of an NV12 picture, 640 * 360
  // luma bytes plus half as many for chroma, 345600 in total.
  const struct {
    const GUID* key;
    UINT64 value;
    bool wide;
  } kItems[] = {
      {&MF_MT_FRAME_SIZE, (UINT64{640} << 32) | 360, true},
      {&MF_MT_FRAME_RATE, (UINT64{30} << 32) | 1, true},
      {&MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1, true},
      {&MF_MT_DEFAULT_STRIDE, 640, false},
      {&MF_MT_SAMPLE_SIZE, 640 * 360 * 3 / 2, false},
      {&MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive, false},
      {&MF_MT_ALL_SAMPLES_INDEPENDENT, 1, false},
  };
  for (const auto& item : kItems) {
    UINT64 wide = 0;
    UINT32 narrow = 0;
    const HRESULT got = item.wide ? small->GetUINT64(*item.key, &wide) : small->GetUINT32(*item.key, &narrow);
    EXPECT_EQ(got, S_OK) << item.value;
    EXPECT_EQ(item.wide ? wide : narrow, item.value);
  }
  // The choice is made on the handler of the stream descriptor, and Start receives only the
  // presentation descriptor. The 640 by 360 sample checked later shows that the choice reached the
  // stream.
  STEP(handler->SetCurrentMediaType(small.p), "IMFMediaTypeHandler::SetCurrentMediaType");

  // An empty PROPVARIANT as start position asks the source to start from its current position.
  PROPVARIANT position;
  PropVariantInit(&position);
  STEP(source->Start(pd.p, nullptr, &position), "IMFMediaSource::Start");

  Ref<IMFMediaEvent> event;
  // Without waiting, an event that was not queued by the time Start returned fails the test at
  // once instead of hanging it. The order is checked too: the new stream is announced before the
  // source reports that it started.
  ASSERT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), S_OK);
  MediaEventType type = 0;
  ASSERT_EQ(event->GetType(&type), S_OK);
  EXPECT_EQ(type, MENewStream);
  PROPVARIANT value;
  PropVariantInit(&value);
  ASSERT_EQ(event->GetValue(&value), S_OK);
  // The type tag has to be checked before punkVal is read, since the value is a union.
  ASSERT_EQ(value.vt, VT_UNKNOWN);
  Ref<IMFMediaStream2> stream;
  // QueryInterface gives the test its own reference, so the one inside the variant can be cleared
  // right after.
  ASSERT_EQ(value.punkVal->QueryInterface(kIidMediaStream2, stream.out()), S_OK);
  PropVariantClear(&value);
  event.reset();
  ASSERT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), S_OK);
  event->GetType(&type);
  EXPECT_EQ(type, MESourceStarted);
  event.reset();
  ASSERT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), S_OK);
  event->GetType(&type);
  EXPECT_EQ(type, MEStreamStarted);
  event.reset();

  {
    Ref<IMFMediaSource> back;
    ASSERT_EQ(stream->GetMediaSource(&back.p), S_OK);
    EXPECT_EQ(back.p, source.p);
    Ref<IMFStreamDescriptor> stream_sd;
    ASSERT_EQ(stream->GetStreamDescriptor(&stream_sd.p), S_OK);
    // Pointer equality matters: a type picked on the descriptor from the presentation descriptor
    // is seen by the stream only if both share one object.
    EXPECT_EQ(stream_sd.p, sd.p);
  }

  // A sample for the request, with the token, at the picked size, dark
  // before any picture has arrived.
  Ref<IMFAttributes> token;
  ASSERT_EQ(MFCreateAttributes(&token.p, 0), S_OK);
  // Taken before the request so that the sample's time can be bracketed between this reading and
  // one made after it.
  const LONGLONG before = MFGetSystemTime();
  STEP(stream->RequestSample(token.p), "IMFMediaStream::RequestSample");
  ASSERT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), S_OK);
  event->GetType(&type);
  ASSERT_EQ(type, MEMediaSample);
  ASSERT_EQ(event->GetValue(&value), S_OK);
  ASSERT_EQ(value.vt, VT_UNKNOWN);
  Ref<IMFSample> sample;
  ASSERT_EQ(value.punkVal->QueryInterface(IID_IMFSample, sample.out()), S_OK);
  PropVariantClear(&value);
  LONGLONG time = 0, duration = 0;
  EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
  EXPECT_GE(time, before);
  EXPECT_LE(time, MFGetSystemTime());
  EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
  // In units of 100 ns: 10000000 / 30 is 333333.3, cut to 333333, which matches the frame rate of
  // 30/1 in the type.
  EXPECT_EQ(duration, 333333);
  Ref<IUnknown> kept;
  ASSERT_EQ(sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, kept.out()), S_OK);
  Ref<IUnknown> given;
  token->QueryInterface(IID_IUnknown, given.out());
  // COM guarantees one stable pointer per object only for IUnknown, so both sides are asked for
  // that interface before they are compared.
  EXPECT_EQ(kept.p, given.p);

  Ref<IMFMediaBuffer> buffer;
  ASSERT_EQ(sample->GetBufferByIndex(0, &buffer.p), S_OK);
  // Rows of the buffer's own pitch (a 2D buffer), else of the width.
  Ref<IMF2DBuffer> two_d;
  BYTE* data = nullptr;
  LONG pitch = 640;
  if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, two_d.out()))) {
    // Lock2D replaces the default pitch of 640 with the buffer's own, which may be larger when
    // rows are padded.
    ASSERT_EQ(two_d->Lock2D(&data, &pitch), S_OK);
  } else {
    DWORD length = 0;
    ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    EXPECT_EQ(length, 640u * 360 * 3 / 2);
  }
  // A pitch below the width, or a negative one for a bottom-up picture, would make the offsets
  // below wrong.
  ASSERT_GE(pitch, 640);
  // In NV12 the chroma plane follows the 360 luma rows and uses the same pitch.
  BYTE* const chroma = data + 360 * pitch;
  for (const auto& [x, y] : {std::pair{0, 0}, {639, 359}, {320, 180}}) EXPECT_EQ(data[y * pitch + x], 0x15);
  // Chroma has half the rows, and each byte pair covers a 2 by 2 block. The pixel at (320, 180)
  // therefore has its pair in row 90 at bytes 320 (U) and 321 (V).
  EXPECT_EQ(chroma[90 * pitch + 320], 0x86);
  EXPECT_EQ(chroma[90 * pitch + 321], 0x7E);
  // The buffer is unlocked through the interface that locked it.
  if (two_d.p) {
    two_d->Unlock2D();
  } else {
    buffer->Unlock();
  }

  // Stop, then shut down: every later call answers MF_E_SHUTDOWN.
  EXPECT_EQ(source->Stop(), S_OK);
  ASSERT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), S_OK);
  event->GetType(&type);
  EXPECT_EQ(type, MESourceStopped);
  event.reset();
  ASSERT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), S_OK);
  event->GetType(&type);
  EXPECT_EQ(type, MEStreamStopped);
  event.reset();
  // A stopped stream refuses the request as invalid. After Shutdown the same call must report the
  // shutdown instead.
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);
  EXPECT_EQ(source->Shutdown(), S_OK);
  EXPECT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event.p), MF_E_SHUTDOWN);

  // The stream keeps the module loaded while it lives, the source too.
  buffer.reset();
  sample.reset();
  stream.reset();
  EXPECT_EQ(can_unload_(), S_FALSE);
  source.reset();
  // The descriptors, the media type and the token are still held here, so S_OK also requires that
  // none of them counts as a live object of the module.
  EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(CameraModule, RegistersItsOwnPathAndUnregistersTwice) {
  ASSERT_EQ(register_(), S_OK);
  wchar_t value[MAX_PATH] = {};
  // In bytes, not characters. RegGetValueW overwrites it with the size it read, so it is set again
  // before the later reads; after "Both" it would be 10, four characters and the terminator at two
  // bytes each.
  DWORD size = sizeof(value);
  const wchar_t* key = L"Software\\Classes\\CLSID\\{6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}\\InprocServer32";
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, nullptr, RRF_RT_REG_SZ, nullptr, value, &size), ERROR_SUCCESS);
  wchar_t loaded[MAX_PATH] = {};
  GetModuleFileNameW(module_, loaded, MAX_PATH);
  // Compared with the path the loader reports for the module, not with the one the test passed to
  // LoadLibraryW.
  EXPECT_EQ(std::wstring(value), std::wstring(loaded));
  size = sizeof(value);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ThreadingModel", RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  // "Both" lets COM create the object directly in single-threaded and multithreaded apartments
  // alike.
  EXPECT_EQ(std::wstring(value), L"Both");
  EXPECT_EQ(unregister_(), S_OK);
  size = sizeof(value);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, nullptr, RRF_RT_REG_SZ, nullptr, value, &size), ERROR_FILE_NOT_FOUND);
  // Removing a registration that is already gone counts as success, so unregistering can be
  // repeated.
  EXPECT_EQ(unregister_(), S_OK);
}

}  // namespace
