/*
 * Turns an item's capture time and name into a sub-folder and file name, then moves the received
 * file there. The naming half is plain computation: local_stamp gives the calendar date, and
 * backup_subfolder and backup_file_name build text from it. place_item drives the rest: it creates
 * the folder, tries names until one is free, falls back from rename to copy across volumes, and
 * sets the file times last. It owns the received file from the call on, whether it succeeds or
 * fails.
 */
#include "host/backup/backup_placement.h"

#include <array>
#include <system_error>
#include <vector>

#include "companion/files/names.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/placed_files.h"

namespace velkrin::host::backup {

namespace {

// Rounds down where C++ division rounds toward zero: -1 / 1000 is 0 in C++ and -1 here, so a
// moment just before 1970 falls in the last second of 1969.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string two(unsigned v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string date_text(const LocalStamp& at) { return year_text(at.year) + "-" + two(at.month) + "-" + two(at.day); }

// Every component of a "/" path joined onto folder.
std::filesystem::path join_components(std::filesystem::path folder, std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const auto end = slash == std::string_view::npos ? relative.size() : slash;
    // Empty pieces are skipped, so a doubled or trailing slash adds no component.
    if (end > start) folder /= platform::path_from_utf8(relative.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return folder;
}

std::string error_text(std::error_code ec) { return ec.message(); }

// Copies from into a new file at to; file_exists when to is taken. A failed
// copy leaves nothing at to.
std::expected<void, std::error_code> copy_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto& files = platform::real_file_system();
  auto in = files.open_for_reading(from);
  if (!in) return std::unexpected(in.error());
  auto out = files.create_new(to, platform::Access::write);
  // Returned without the clean-up below: when the name is taken, the file at to is someone else's
  // and must stay.
  if (!out) return std::unexpected(out.error());
  std::vector<std::uint8_t> buffer(1 << 20);
  // From here on the file at to is ours, so an error closes it and then removes the partial copy.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    (void)out->close();
    (void)files.remove_file(to);
    return std::unexpected(ec);
  };
  for (;;) {
    auto n = in->read_some(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = out->write_all(std::span<const std::uint8_t>(buffer.data(), *n)); !w) return fail(w.error());
  }
  // Closing can still report a failed write, so the copy counts as done after a good close and not
  // before.
  if (auto c = out->close(); !c) return fail(c.error());
  return {};
}

}  // namespace

LocalStamp local_stamp(std::int64_t created_ms, std::optional<std::int32_t> tz_min) {
  std::int64_t t = floor_div(created_ms, 1000);
  if (tz_min) t += static_cast<std::int64_t>(*tz_min) * 60;
  const std::int64_t days = floor_div(t, 86400);
  const std::int64_t secs = t - days * 86400;
  // Days since 1970 to a civil date (Howard Hinnant's algorithm); every
  // intermediate stays far inside 64 bits for any 64-bit millisecond count.
  const std::int64_t z = days + 719468;
  // For 2024-05-01, days is 19844 and z 739312, which gives era 5, doe 8827, yoe 24, doy 61 and mp
  // 2, hence day 1 of month 5 in year 24 + 5 * 400.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  LocalStamp out;
  // The algorithm's years begin in March, which puts the leap day last; January and February
  // therefore belong to the next civil year.
  out.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  out.month = static_cast<unsigned>(m);
  out.day = static_cast<unsigned>(d);
  out.hour = static_cast<unsigned>(secs / 3600);
  out.minute = static_cast<unsigned>(secs % 3600 / 60);
  out.second = static_cast<unsigned>(secs % 60);
  return out;
}

std::string year_text(std::int64_t year) {
  const bool negative = year < 0;
  // The magnitude as unsigned: the lowest year is far above INT64_MIN, but
  // this stays right for any value.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  std::string digits = std::to_string(mag);
  // Zeros go in before the sign, so the sign does not count toward the four digits.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

std::string backup_subfolder(const LocalStamp& at, companion::BackupLayout layout) {
  if (layout == companion::BackupLayout::year_date) return year_text(at.year) + "/" + date_text(at);
  return year_text(at.year) + "/" + two(at.month);
}

std::string backup_file_name(const LocalStamp& at, companion::BackupNaming naming, std::string_view phone_name,
                             std::string_view kind) {
  const std::string safe = companion::windows_safe_name(phone_name);
  if (naming == companion::BackupNaming::original) return safe;
  std::string out = date_text(at) + " " + two(at.hour) + two(at.minute) + two(at.second);
  if (kind == "edited" || kind == "edited_video") out += " edited";
  // The extension is taken from the safe form of the name, the same text that the original naming
  // would use. Two photos of one second get equal names here; numbered_name tells them apart.
  const auto ext = platform::path_utf8(platform::path_from_utf8(safe).extension());
  if (!ext.empty()) out += ext;
  return out;
}

PlacementName placement_name(const PlacementItem& item, const companion::BackupSettings& settings) {
  const LocalStamp at = local_stamp(item.created_ms, item.tz_min);
  return {backup_subfolder(at, settings.layout), backup_file_name(at, settings.naming, item.name, item.kind)};
}

// Only the last extension moves behind the number: "a.tar.gz" with n = 2 becomes "a.tar (2).gz",
// and a name without one simply ends in the number.
std::string numbered_name(std::string_view name, unsigned n) {
  const auto p = platform::path_from_utf8(name);
  return platform::path_utf8(p.stem()) + " (" + std::to_string(n) + ")" + platform::path_utf8(p.extension());
}

std::expected<Placed, std::string> place_item(const std::filesystem::path& received,
                                              const std::filesystem::path& phone_folder, const PlacementItem& item,
                                              const companion::BackupSettings& settings) {
  auto& files = platform::real_file_system();
  // Failures from here on delete the received file, so a caller cannot try again with it.
  auto fail = [&](std::string text) -> std::expected<Placed, std::string> {
    (void)files.remove_file(received);
    return std::unexpected(std::move(text));
  };
  const auto [sub, name] = placement_name(item, settings);
  const std::filesystem::path dir = join_components(phone_folder, sub);
  if (auto made = files.create_folders(dir); !made) return fail(error_text(made.error()));

  std::optional<std::filesystem::path> target;
  bool copy = false;
  // n = 0 is the plain name and numbers start at 1, so up to kFreeNameTries + 1 names are tried.
  for (unsigned n = 0; n <= kFreeNameTries && !target; ++n) {
    const auto candidate = dir / platform::path_from_utf8(n == 0 ? name : numbered_name(name, n));
    auto moved = copy ? copy_new(received, candidate) : platform::rename_no_replace(received, candidate);
    // The rename cannot cross volumes. The same name is tried again at once as a copy, and copy
    // stays set so that later names skip the useless rename.
    if (!moved && !copy && moved.error() == std::errc::cross_device_link) {
      copy = true;
      moved = copy_new(received, candidate);
    }
    if (moved) {
      // A taken name leads on to the next number; a different error would not go away with another
      // name and ends the search.
      target = candidate;
    } else if (moved.error() != std::errc::file_exists) {
      return fail(error_text(moved.error()));
    }
  }
  if (!target) return fail("no free name");
  // After a copy the received file still exists, and it goes once the new file is complete. A
  // failure to delete it does not undo the placement.
  if (copy) (void)files.remove_file(received);

  Placed placed;
  placed.target = *target;
  // Built from the target's real file name, which may carry a number that name lacks.
  placed.relative = sub + "/" + platform::path_utf8(target->filename());
  // Without a modification time the capture time stands in for it.
  const std::int64_t written = item.modified_ms.value_or(item.created_ms);
  // The file is already in place, so a failure here is reported beside the result and not as an
  // error.
  if (auto times = platform::set_file_times(*target, item.created_ms, written, written); !times) {
    placed.times_error = error_text(times.error());
  }
  return placed;
}

}  // namespace velkrin::host::backup
