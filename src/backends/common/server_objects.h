// The AudioSystem and AudioCapture objects over a backend's shared state (its `Server`),
// which both backends shape alike: the audio system owns the server, and each capture holds
// it weakly, so a capture must be closed before the audio system goes, and one that is not
// only returns kAudioNotRunning.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio_objects/audio_system.h"

namespace vaskerel::backends {

// What a server's openCapture gives: its name for the capture and the format it asked for.
struct OpenedCapture {
  uint64_t id = 0;
  CaptureFormat requested;
};

template <typename Server>
class ServerCapture final : public AudioCapture {
 public:
  ServerCapture(std::weak_ptr<Server> server, OpenedCapture opened)
      : server_(std::move(server)), id_(opened.id), requested_(opened.requested) {}
  ~ServerCapture() override {
    if (!closed_.load()) (void)close();
  }
  ServerCapture(const ServerCapture&) = delete;
  ServerCapture& operator=(const ServerCapture&) = delete;

  CaptureFormat format() const override {
    const auto server = server_.lock();
    return server ? server->captureFormat(id_, requested_) : requested_;
  }
  AudioStatus start(CaptureCallback block) override {
    if (closed_.load()) return kAudioIllegal;
    const auto server = server_.lock();
    return server ? server->startCapture(id_, std::move(block)) : kAudioNotRunning;
  }
  AudioStatus stop() override {
    if (closed_.load()) return kAudioOK;  // closing stopped it
    const auto server = server_.lock();
    return server ? server->stopCapture(id_) : kAudioNotRunning;
  }
  AudioStatus retarget(const std::vector<uint64_t>& processes) override {
    if (closed_.load()) return kAudioIllegal;
    const auto server = server_.lock();
    return server ? server->retargetCapture(id_, processes) : kAudioNotRunning;
  }
  Closed close() override {
    if (closed_.exchange(true)) return {kAudioIllegal, false};
    const auto server = server_.lock();
    return server ? server->closeCapture(id_) : Closed{kAudioNotRunning, false};
  }

 private:
  std::weak_ptr<Server> server_;
  uint64_t id_;
  CaptureFormat requested_;
  std::atomic<bool> closed_ = false;
};

// What a server's openMicrophone gives: its name for the recording and the rate it delivers.
struct OpenedMicrophone {
  uint64_t id = 0;
  double rate = 0;
};

template <typename Server>
class ServerMicrophone final : public AudioMicrophone {
 public:
  ServerMicrophone(std::weak_ptr<Server> server, OpenedMicrophone opened)
      : server_(std::move(server)), opened_(opened) {}
  ~ServerMicrophone() override {
    if (const auto server = server_.lock()) server->closeMicrophone(opened_.id);
  }
  ServerMicrophone(const ServerMicrophone&) = delete;
  ServerMicrophone& operator=(const ServerMicrophone&) = delete;

  double rate() const override { return opened_.rate; }
  AudioStatus start(CaptureCallback block) override {
    const auto server = server_.lock();
    return server ? server->startMicrophone(opened_.id, std::move(block)) : kAudioNotRunning;
  }
  AudioStatus stop() override {
    const auto server = server_.lock();
    return server ? server->stopMicrophone(opened_.id) : kAudioNotRunning;
  }
  std::optional<InputInfo> input() override {
    const auto server = server_.lock();
    return server ? server->microphoneInput(opened_.id) : std::nullopt;
  }

 private:
  std::weak_ptr<Server> server_;
  OpenedMicrophone opened_;
};

template <typename Server>
class ServerAudioSystem final : public AudioSystem {
 public:
  template <typename... Arguments>
  explicit ServerAudioSystem(Arguments... arguments)
      : server_(std::make_shared<Server>(std::move(arguments)...)) {}

  AudioExpected<std::vector<ServerProcess>> processes() override { return server_->processes(); }
  AudioExpected<std::unique_ptr<AudioCapture>> openCapture(const CaptureTarget& target) override {
    auto opened = server_->openCapture(target);
    if (!opened) return opened.error();
    return std::unique_ptr<AudioCapture>(std::make_unique<ServerCapture<Server>>(server_, *opened));
  }
  AudioExpected<std::unique_ptr<AudioMicrophone>> openMicrophone(
      const std::string& name, std::function<void()> changed) override {
    auto opened = server_->openMicrophone(name, std::move(changed));
    if (!opened) return opened.error();
    return std::unique_ptr<AudioMicrophone>(
        std::make_unique<ServerMicrophone<Server>>(server_, *opened));
  }
  void setProcessNotice(std::function<void()> notice) override {
    server_->setProcessNotice(std::move(notice));
  }
  Access access() override { return server_->access(); }
  size_t captureClientLimit() const override {
    if constexpr (requires { Server::kCaptureClientLimit; }) {
      return Server::kCaptureClientLimit;
    } else {
      return AudioSystem::captureClientLimit();
    }
  }

 private:
  std::shared_ptr<Server> server_;
};

}  // namespace vaskerel::backends
