#include "backends/pipewire/pipewire_values.h"

#include <pipewire/keys.h>
#include <spa/utils/dict.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vaskerel::pipewire {

std::optional<int32_t> parsePid(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  int32_t pid = 0;
  auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr != end || pid < 1) return std::nullopt;
  return pid;
}

std::optional<uint64_t> parseSerial(std::string_view text) {
  uint64_t serial = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || serial < 1) {
    return std::nullopt;
  }
  return serial;
}

std::optional<int32_t> clientPid(const spa_dict* props, platform::ProcessTable& table,
                                 int32_t self) {
  if (props == nullptr) return std::nullopt;
  const auto socketPid = parsePid(spa_dict_lookup(props, PW_KEY_SEC_PID));
  const char* api = spa_dict_lookup(props, PW_KEY_CLIENT_API);
  // Only pipewire-pulse itself speaks for other processes: a client that merely says it
  // is one of its clients is known by its own socket's pid. pipewire-pulse is the server's
  // own program under another name (a link to it, on Debian).
  const auto speaksForOthers = [&](int32_t pid) {
    return platform::runsBinary(table, pid, "pipewire") ||
           platform::runsBinary(table, pid, "pipewire-pulse");
  };
  if (api == nullptr || std::strcmp(api, "pipewire-pulse") != 0 || !socketPid ||
      !speaksForOthers(*socketPid)) {
    return socketPid;
  }
  const auto reported = parsePid(spa_dict_lookup(props, PW_KEY_APP_PROCESS_ID));
  const char* binary = spa_dict_lookup(props, PW_KEY_APP_PROCESS_BINARY);
  if (!reported || binary == nullptr) return std::nullopt;
  return platform::resolveReportedPid(table, *reported, binary, self);
}

unsigned inputsForChannel(std::string_view channel) {
  static constexpr std::string_view kLeft[] = {"FL", "RL", "SL", "FLC", "TFL", "TRL", "FLW"};
  static constexpr std::string_view kRight[] = {"FR", "RR", "SR", "FRC", "TFR", "TRR", "FRW"};
  if (std::find(std::begin(kLeft), std::end(kLeft), channel) != std::end(kLeft)) {
    return kLeftInput;
  }
  if (std::find(std::begin(kRight), std::end(kRight), channel) != std::end(kRight)) {
    return kRightInput;
  }
  return kBothInputs;
}

AudioStreamBasicDescription tapFormat(double rate, uint32_t channels, bool isFloat,
                                      uint32_t bitsPerChannel) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : 0) | kAudioFormatFlagIsPacked;
  format.mBitsPerChannel = bitsPerChannel;
  format.mChannelsPerFrame = channels;
  format.mBytesPerFrame = channels * bitsPerChannel / 8;
  format.mFramesPerPacket = 1;
  format.mBytesPerPacket = format.mBytesPerFrame;
  return format;
}

void writeObjectList(const std::vector<AudioObjectID>& ids, uint32_t* ioDataSize, void* data) {
  const size_t count = std::min<size_t>(ids.size(), *ioDataSize / sizeof(AudioObjectID));
  if (count > 0) std::memcpy(data, ids.data(), count * sizeof(AudioObjectID));
  *ioDataSize = static_cast<uint32_t>(count * sizeof(AudioObjectID));
}

std::string defaultNodeName(const char* json) {
  if (json == nullptr) return {};
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return {};
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return {};
  return name->get<std::string>();
}

}  // namespace vaskerel::pipewire
