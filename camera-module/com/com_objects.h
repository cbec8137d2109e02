#pragma once
// The camera module's COM face: thin objects over the module's own source,
// stream and activator (camera-module/source), which decide every answer.
// These objects only translate: interface ids to the module's interface
// names, the system's values to ours and back, and the module's events into
// the system's event queues (IMFMediaEventQueue), which give the camera
// service the waiting and asynchronous event calls.
//
// Each object holds its module object and counts as a live object of the
// module while it exists, so the module stays loaded while any vtable of it
// is in use. Threads: every operation from any thread.
#include <mfapi.h>
#include <mfidl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "camera-module/source/activator.h"
#include "camera-module/source/media_source.h"
#include "camera-module/source/media_stream.h"
#include "camera-module/source/module_counts.h"
#include "camera-module/com/com_attributes.h"
#include "camera-module/com/mf_missing.h"

namespace velkrin::platform::win32::camera_com {

namespace cm = velkrin::camera_module;

// The module's name for a system interface id (`other` for the rest).
cm::Interface interface_of(REFIID iid);

// One reference count starting at 1.
class RefCount {
 public:
  ULONG add() { return ++count_; }
  ULONG drop() { return --count_; }

 private:
  std::atomic<ULONG> count_{1};
};

// The system stream descriptor shown for the module's one: made once, so the
// presentation descriptor, the stream and the type the camera service picks
// all meet on one object.
class DescriptorCache {
 public:
  ~DescriptorCache();
  HRESULT get(const std::shared_ptr<media::StreamDescriptor>& ours, IMFStreamDescriptor** out);
  void clear();

 private:
  std::mutex mutex_;
  const media::StreamDescriptor* ours_ = nullptr;  // guarded by mutex_
  IMFStreamDescriptor* system_ = nullptr;          // guarded by mutex_
};

// A view of one of the module's attribute stores.
class ComAttributes final : public AttributesOver<IMFAttributes> {
 public:
  explicit ComAttributes(std::shared_ptr<media::Attributes> store) : AttributesOver(std::move(store)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
  ULONG STDMETHODCALLTYPE Release() override;

 private:
  cm::LiveObject live_;
  RefCount refs_;
};

class ComSource;

class ComStream final : public IMFMediaStream2, public IKsControl {
 public:
  ComStream(std::shared_ptr<cm::MediaStream> stream, ComSource* source, std::shared_ptr<DescriptorCache> descriptors);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                       const PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) override;
  HRESULT STDMETHODCALLTYPE GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
  HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* token) override;
  HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE state) override;
  HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE* state) override;
  HRESULT STDMETHODCALLTYPE KsProperty(void*, ULONG, void*, ULONG, ULONG*) override { return stream_->ks_property(); }
  HRESULT STDMETHODCALLTYPE KsMethod(void*, ULONG, void*, ULONG, ULONG*) override { return stream_->ks_method(); }
  HRESULT STDMETHODCALLTYPE KsEvent(void*, ULONG, void*, ULONG, ULONG*) override { return stream_->ks_event(); }

  const std::shared_ptr<cm::MediaStream>& module_stream() const { return stream_; }
  // Moves the module stream's queued events into the system queue.
  void forward_events();
  void shut_down_queue();
  void forget_source();

 private:
  ~ComStream();

  cm::LiveObject live_;
  RefCount refs_;
  const std::shared_ptr<cm::MediaStream> stream_;
  const std::shared_ptr<DescriptorCache> descriptors_;
  IMFMediaEventQueue* queue_ = nullptr;  // null when the system gave none
  std::mutex forward_mutex_;             // keeps the events in their order
  std::mutex source_mutex_;
  ComSource* source_;  // guarded by source_mutex_; not a reference, cleared when the source goes
};

class ComSource final : public IMFMediaSourceEx,
                        public IMFGetService,
                        public IKsControl,
                        public IMFSampleAllocatorControl {
 public:
  explicit ComSource(std::shared_ptr<cm::MediaSource> source);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                       const PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override;
  HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
  HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                  const PROPVARIANT* start_position) override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Pause() override { return source_->pause(); }
  HRESULT STDMETHODCALLTYPE Shutdown() override;
  HRESULT STDMETHODCALLTYPE GetSourceAttributes(IMFAttributes** attributes) override;
  HRESULT STDMETHODCALLTYPE GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) override;
  HRESULT STDMETHODCALLTYPE SetD3DManager(IUnknown*) override { return source_->set_d3d_manager(); }
  HRESULT STDMETHODCALLTYPE GetService(REFGUID service, REFIID iid, LPVOID* object) override;
  HRESULT STDMETHODCALLTYPE KsProperty(void*, ULONG, void*, ULONG, ULONG*) override { return source_->ks_property(); }
  HRESULT STDMETHODCALLTYPE KsMethod(void*, ULONG, void*, ULONG, ULONG*) override { return source_->ks_method(); }
  HRESULT STDMETHODCALLTYPE KsEvent(void*, ULONG, void*, ULONG, ULONG*) override { return source_->ks_event(); }
  HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD output_stream_id, IUnknown* allocator) override;
  HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id,
                                              MFSampleAllocatorUsage* usage) override;

  const std::shared_ptr<cm::MediaSource>& module_source() const { return source_; }

 private:
  ~ComSource();
  // Moves the queued events of the source and then of its stream into the
  // system queues; a stream the module announces gets its COM object here.
  void forward_events();
  ComStream* stream_object(const std::shared_ptr<cm::MediaStream>& stream);

  cm::LiveObject live_;
  RefCount refs_;
  const std::shared_ptr<cm::MediaSource> source_;
  const std::shared_ptr<DescriptorCache> descriptors_ = std::make_shared<DescriptorCache>();
  IMFMediaEventQueue* queue_ = nullptr;
  std::mutex forward_mutex_;
  std::mutex stream_mutex_;
  ComStream* stream_ = nullptr;  // guarded by stream_mutex_; one reference
};

class ComActivator final : public AttributesOver<IMFActivate> {
 public:
  explicit ComActivator(std::shared_ptr<cm::Activator> activator);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE ShutdownObject() override;
  HRESULT STDMETHODCALLTYPE DetachObject() override;

 private:
  ~ComActivator();
  void forget_source_locked();

  cm::LiveObject live_;
  RefCount refs_;
  const std::shared_ptr<cm::Activator> activator_;
  std::mutex mutex_;
  ComSource* source_ = nullptr;  // guarded by mutex_; one reference, for the module source it shows
};

// The static class factory; never freed.
class ComFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
};

ComFactory& class_factory();

}  // namespace velkrin::platform::win32::camera_com
