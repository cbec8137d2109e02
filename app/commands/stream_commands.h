#pragma once
// Commands of the phones' media streams: listing and stopping them, asking
// for key frames, sending a page the media it wants, recording a mirror
// stream to the user's Videos folder, and pinning, filling or closing a
// mirror window. Synchronous, on the thread that dispatches commands.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_bodies.h"
#include "app/state/stream_state.h"

namespace velkrin::app {

Answer stream_list_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer stream_stop_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer stream_keyframe_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer stream_subscribe_command(const platform::AppHandle& app, const DecodedArgs& args, std::string_view window);
Answer stream_unsubscribe_command(const platform::AppHandle& app, const DecodedArgs& args, std::string_view window);
// {streamId, on}: the recording's path; the hub's and the folder's failure texts.
Answer stream_record_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer mirror_window_set_command(const platform::AppHandle& app, const DecodedArgs& args, std::string_view window);

// The camera commands. Each answers the camera status record.
// set_camera_prefs {prefs}: stores, saves and applies the preferences; a
// camera that must start does so in the background (the answer does not
// wait for it). vcam_install: runs as a task, never on the main thread.
Answer set_camera_prefs_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer camera_state_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer vcam_install_command(const platform::AppHandle& app, const DecodedArgs& args);

// The camera status record as JSON text, keys in their fixed order.
std::string camera_status_json(const StreamPrefs& prefs, bool supported, bool installed, bool running, bool bundled,
                               const std::optional<std::string>& error, std::uint32_t os_build);

// The recording's file name for a start at `when`: the message
// "mirror.recordingName" with the UTC stamp "YYYY-MM-DD HH.MM.SS", cleaned
// of the characters no file name may hold, and ".mp4".
std::string recording_file_name(std::chrono::system_clock::time_point when);

// Leaves out / \ : * ? " < > | and the isolation marks U+2068 and U+2069.
std::string sanitize_file_name(std::string_view name);

}  // namespace velkrin::app
