#pragma once
// The interfaces the module's objects may be asked for. The system's
// interface ids map onto these at the COM boundary; which object offers
// which is decided here, by the objects themselves.
#include <cstdint>

namespace velkrin::camera_module {

enum class Interface : std::uint8_t {
  unknown,
  class_factory,
  activate,
  attributes,
  media_source,
  media_source_ex,
  media_event_generator,
  media_stream,
  media_stream2,
  get_service,
  ks_control,
  sample_allocator_control,
  other,  // any interface the module does not implement
};

}  // namespace velkrin::camera_module
