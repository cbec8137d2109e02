#pragma once
// The module's COM class: the class object (a static factory without state)
// makes activators, and an activator hands out one media source until it is
// shut down or detached. The attribute store is the camera service's; the
// source never reads it.
//
// Threads: any; the activator lock guards its source.
#include <memory>
#include <mutex>

#include "camera-module/source/interfaces.h"
#include "camera-module/source/media_source.h"
#include "camera-module/source/module_counts.h"
#include "platform/media_runtime.h"

namespace velkrin::camera_module {

// {6F3A2C51-8B1D-4E7A-9C42-2B5D0E6A9F13}
inline constexpr platform::media::Guid kCameraClassId{
    0x6F3A2C51, 0x8B1D, 0x4E7A, {0x9C, 0x42, 0x2B, 0x5D, 0x0E, 0x6A, 0x9F, 0x13}};

class Activator final : public platform::media::Unknown {
 public:
  using Hresult = platform::media::Hresult;

  explicit Activator(MediaSource::Options options = {});
  ~Activator() override;

  Hresult query_interface(Interface iid) const;
  // Every attribute operation of the activator goes to this store.
  platform::media::Attributes& attributes() { return *attributes_; }

  // The activator's one media source, created at the first call, if it
  // offers `iid`.
  Hresult activate_object(Interface iid, std::shared_ptr<MediaSource>* source);
  Hresult shutdown_object();
  Hresult detach_object();

 private:
  LiveObject live_;
  const MediaSource::Options options_;
  std::shared_ptr<platform::media::Attributes> attributes_;
  std::mutex mutex_;
  std::shared_ptr<MediaSource> source_;  // guarded by mutex_
};

// The static class factory.
namespace factory {
platform::media::Hresult query_interface(Interface iid);
// outer: whether an aggregating object was given. result null: the caller
// passed no result pointer. `options` go to the activator's media sources.
platform::media::Hresult create_instance(bool outer, Interface iid, std::shared_ptr<Activator>* result,
                                         MediaSource::Options options = {});
platform::media::Hresult lock_server(bool lock);
}  // namespace factory

// The class object for `clsid` (null result: the caller passed none).
// Answers s_ok for the factory's own interfaces.
platform::media::Hresult dll_get_class_object(const platform::media::Guid& clsid, Interface iid, bool* result);

}  // namespace velkrin::camera_module
