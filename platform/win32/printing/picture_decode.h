#pragma once
// The first frame of an encoded picture through the Windows Imaging
// Component, as a print bitmap flattened onto white paper. The calling
// thread must have entered COM.
#include <objidl.h>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/printing.h"

namespace velkrin::platform::win32 {

std::expected<PrintBitmap, std::string> decode_picture_file(const std::filesystem::path& file);
// From the stream's start.
std::expected<PrintBitmap, std::string> decode_picture_stream(IStream* stream);

}  // namespace velkrin::platform::win32
