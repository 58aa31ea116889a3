// The audio system's plain types: object ids, statuses, four-character codes, stream
// formats and buffer lists. Layouts follow the platform audio API our code is modelled on.
#pragma once

#include <cstdint>

namespace vaskerel {

using AudioObjectID = uint32_t;
using OSStatus = int32_t;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// 'abcd': the four ASCII bytes, the first most significant.
constexpr uint32_t fourCC(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// One buffer of samples: 32-bit floats, interleaved by channel.
struct AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// mNumberBuffers buffers at mBuffers.
struct AudioBufferList {
  uint32_t mNumberBuffers = 0;
  AudioBuffer* mBuffers = nullptr;
};

struct AudioTimeStamp {
  double mSampleTime = 0;
  uint64_t mHostTime = 0;
};

}  // namespace vaskerel
