// The names that the parent knows from the protocol: the stages of "error" events and
// "waiting", and the keys of the cleanup record. They name the other platform's steps; on
// Linux each stands for the step that takes its place, as noted.
#pragma once

namespace vaskerel::protocol {

namespace stage {
inline constexpr const char* kArgs = "args";
inline constexpr const char* kSocket = "socket";
inline constexpr const char* kProtocol = "protocol";
inline constexpr const char* kJSON = "json";
inline constexpr const char* kInternal = "internal";
inline constexpr const char* kProcessList = "process_list";  // listing the server's clients
inline constexpr const char* kTapCreate = "tap_create";      // opening the capture stream
inline constexpr const char* kTapFormat = "tap_format";      // reading the stream's format
// Set-up steps that the parent expects in order; on Linux they are all part of opening
// the capture stream, and only name where a set-up stands.
inline constexpr const char* kAggregateCreate = "aggregate_create";
inline constexpr const char* kConverter = "converter";  // making the resampler
inline constexpr const char* kResample = "resample";    // resampling a buffer
inline constexpr const char* kIOProcCreate = "ioproc_create";
inline constexpr const char* kDeviceStart = "device_start";  // starting the stream
// Only with the microphone: recording the default input, and cancelling its echo.
inline constexpr const char* kMicrophone = "microphone";
inline constexpr const char* kEchoCancel = "echo_cancel";
}  // namespace stage

// The keys of the "cleanup" record in "stopped". On Linux one capture stream stands for
// all three of the other platform's objects: the stream's stop status goes under the
// callback's key once it was started, and its close under the device's keys once its
// format was accepted, and under the tap's keys always.
namespace cleanup {
inline constexpr const char* kIOProcDestroyStatus = "ioproc_destroy_status";
inline constexpr const char* kAggregateDestroyStatus = "aggregate_destroy_status";
inline constexpr const char* kAggregateRemoved = "aggregate_removed";
inline constexpr const char* kTapDestroyStatus = "tap_destroy_status";
inline constexpr const char* kTapRemoved = "tap_removed";
inline constexpr const char* kDroppedAudioBytes = "dropped_audio_bytes";
inline constexpr const char* kTimedOut = "timed_out";
}  // namespace cleanup

// A launcher of the other platform adds an argument of this prefix; it is never ours.
inline constexpr const char* kLauncherArgumentPrefix = "-psn_";

}  // namespace vaskerel::protocol
