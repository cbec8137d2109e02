#pragma once
// Test support: a section made and initialised the way the camera module
// does it, so the writer's tests need no camera module.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "camera-shared/section_layout.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace velkrin::camera_writer::testing_support {

class SectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "velkrin-writer-test-" + std::to_string(platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::remove_shared_memory(name_);
    create_section();
  }
  void TearDown() override {
    memory_.reset();
    (void)platform::remove_shared_memory(name_);
  }

  void create_section() {
    auto m = platform::SharedMemory::create_or_open(name_, camera_shared::kSectionSize);
    ASSERT_TRUE(m) << m.error().message;
    memory_.emplace(std::move(*m));
    initialise_header();
  }

  // Fresh header: zero, version 1, the size, no key frame, then the magic.
  void initialise_header() {
    std::memset(memory_->data(), 0, camera_shared::kHeaderSize);
    header().version = 1;
    header().section_size = 8396800;
    header().last_key_pos = ~0ull;
    std::memcpy(&header().magic, "VKVC", 4);
  }

  camera_shared::VirtualCameraHeader& header() {
    return *reinterpret_cast<camera_shared::VirtualCameraHeader*>(memory_->data());
  }
  std::uint8_t* ring() { return memory_->data() + camera_shared::kHeaderSize; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<platform::SharedMemory> memory_;
};

}  // namespace velkrin::camera_writer::testing_support
