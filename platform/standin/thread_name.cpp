#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace velkrin::platform {

void set_current_thread_name(std::string_view name) {
  // Linux keeps 15 bytes and a terminator; a longer name is refused outright.
  const std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace velkrin::platform
