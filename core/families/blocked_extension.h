#pragma once
// The file types the PC never opens for a phone, whatever the user's settings:
// programs, scripts, shortcuts, installers and disk images.
#include <array>
#include <string_view>

namespace velkrin::families {

inline constexpr std::array<std::string_view, 58> kBlockedExtensions = {
    "exe",      "com",     "scr",         "pif",        "cpl",       "msi",        "msp",
    "mst",      "msix",    "msixbundle",  "appx",       "appxbundle", "appref-ms", "application",
    "bat",      "cmd",     "ps1",         "psm1",       "psd1",      "ps1xml",     "psc1",
    "vbs",      "vbe",     "js",          "jse",        "wsf",       "wsh",        "wsc",
    "hta",      "jar",     "py",          "pyw",        "reg",       "lnk",        "url",
    "scf",      "inf",     "dll",         "sys",        "ocx",       "drv",        "gadget",
    "chm",      "hlp",     "msc",         "settingcontent-ms", "library-ms", "search-ms", "searchconnector-ms",
    "diagcab",  "diagcfg", "diagpkg",     "xbap",       "vsto",      "iso",        "img",
    "vhd",      "vhdx"};

// True when the last component of name_or_path (after "/" or "\"), with its
// trailing dots and spaces removed (the shell drops them too), ends in one of
// the blocked extensions, compared without regard to ASCII case. A name whose
// only dot leads (".bat") has that extension.
bool is_blocked_extension(std::string_view name_or_path);

}  // namespace velkrin::families
