// Plain helpers of the PipeWire backend that need no server: reading PipeWire's property
// texts, mapping channels to our two inputs, and filling seam buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_objects/audio_hardware.h"
#include "platform/process_identity.h"

struct spa_dict;

namespace vaskerel::pipewire {

// Our capture streams are always 2 interleaved 32-bit float channels.
inline constexpr uint32_t kTapChannels = 2;
inline constexpr uint32_t kTapBytesPerFrame = kTapChannels * sizeof(float);
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;

// A pid as PipeWire writes it ("1234"); absent unless it is a whole number from 1 up.
std::optional<int32_t> parsePid(const char* text);
// An object's serial ("42"); absent unless it is a whole number from 1 up.
std::optional<uint64_t> parseSerial(std::string_view text);

// The pid in our own pid namespace of the process behind a client, from its info's
// properties; absent when it cannot be known for sure. A native client is what the server
// read from its socket. A client of pipewire-pulse shares that server's socket, so what it
// reports is checked against `table`: a process in a pid namespace of its own reports the
// pid it has there.
std::optional<int32_t> clientPid(const spa_dict* props, platform::ProcessTable& table,
                                 int32_t self);

// Which of our inputs an output port of a tapped stream feeds: left channels the left
// input, right channels the right one, and mono, centre and anything unknown both.
enum InputMask : unsigned { kLeftInput = 1, kRightInput = 2, kBothInputs = 3 };
unsigned inputsForChannel(std::string_view channel);

// The value of 'tfmt' for a stream of `channels` float (or 16-bit integer) samples.
AudioStreamBasicDescription tapFormat(double rate, uint32_t channels, bool isFloat,
                                      uint32_t bitsPerChannel);

// Writes as many ids as fit into a list buffer of *ioDataSize bytes; *ioDataSize becomes
// the bytes written.
void writeObjectList(const std::vector<AudioObjectID>& ids, uint32_t* ioDataSize, void* data);

// The "name" of a default-node metadata value ({"name":"sink"}); empty when there is none.
std::string defaultNodeName(const char* json);

}  // namespace vaskerel::pipewire
