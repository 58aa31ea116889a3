#include "backends/pipewire/pipewire_values.h"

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

std::string validUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      out += text[i++];
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      minimum = 0x10000;
    }
    bool valid = length != 0 && i + length <= text.size();
    uint32_t code = length == 0 ? 0 : lead & (0x7F >> length);
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points above U+10FFFF are invalid too.
    valid = valid && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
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
