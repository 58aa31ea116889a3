// What a process tap hears while applications come and go under it: never an application
// that did not match, also when it takes over the id of one that did.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "e2e/helper_run.h"
#include "support/poll.h"

namespace vaskerel::testing {
namespace {

// Below this a tone is absent, not merely quiet.
constexpr double kAbsentDbfs = -90;
// How long a stranger plays while we listen for it: links are made within milliseconds
// of its ports appearing, and a tap that links nothing delivers no audio at all.
constexpr std::chrono::seconds kStrangerWindow{2};

struct Step {
  enum class Do {
    kPlay,        // start `app` playing `frequency` (and `second` at the next kOpenStream)
    kQuit,        // end the latest `app`
    kOpenStream,  // the latest `app` opens its second stream
    kStarted,     // the next event is "started" naming the apps in `app` (comma-separated)
    kHears,       // the latest `app`'s `frequency` arrives at full level
    kNeverHears,  // from its start on, the latest `app`'s `frequency` is absent
  };
  Do action;
  std::string app;
  double frequency = 0;
  double second = 0;
};

struct PrivacyCase {
  std::string name;
  std::string bundles;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const PrivacyCase& c) {
  return out << c.name;
}

using D = Step::Do;

std::vector<Step> strangersOneAfterAnother(int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back({D::kPlay, "music-player", 440});
    steps.push_back({D::kNeverHears, "music-player", 440});
    steps.push_back({D::kQuit, "music-player"});
  }
  return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const PrivacyCase kCases[] = {
    {"TappedAppQuitsThenStrangersStart", "zoom",
     concat(
         {
             {D::kPlay, "zoom", 1000},
             {D::kStarted, "zoom"},
             {D::kHears, "zoom", 1000},
             {D::kQuit, "zoom"},
         },
         strangersOneAfterAnother(4))},
    {"OneOfTwoTappedAppsQuitsThenAStrangerStarts",
     "zoom,teams",
     {
         {D::kPlay, "zoom", 1000},
         {D::kPlay, "teams", 700},
         {D::kStarted, "zoom,teams"},
         {D::kHears, "zoom", 1000},
         {D::kHears, "teams", 700},
         {D::kQuit, "teams"},
         {D::kPlay, "music-player", 440},
         {D::kNeverHears, "music-player", 440},
         // The watch rebuilds on zoom alone; the stranger stays out of the new tap too.
         {D::kStarted, "zoom"},
         {D::kNeverHears, "music-player", 440},
         {D::kHears, "zoom", 1000},
     }},
    {"TappedAppOpensASecondStream",
     "zoom",
     {
         {D::kPlay, "zoom", 1000, 700},
         {D::kStarted, "zoom"},
         {D::kHears, "zoom", 1000},
         {D::kOpenStream, "zoom"},
         {D::kHears, "zoom", 700},
         {D::kHears, "zoom", 1000},
     }},
    {"MatchingAppTakesAFreedId",
     "zoom",
     {
         {D::kPlay, "zoom", 1000},
         {D::kStarted, "zoom"},
         {D::kHears, "zoom", 1000},
         {D::kQuit, "zoom"},
         {D::kPlay, "zoom", 700},
         {D::kStarted, "zoom"},
         {D::kHears, "zoom", 700},
     }},
};

// One fake application: pw-cat or paplay, or the server's tone client when it opens a
// second stream later.
struct RunningApp {
  std::string name;
  pid_t pid = -1;
  std::unique_ptr<FakeMeetingApp> fake;
  std::unique_ptr<ChildProcess> toneClient;
  size_t heardFrom = 0;  // where its audio could begin in what the parent heard
  bool quit = false;
};

class TapPrivacy : public SharedServerTest,
                   public ::testing::WithParamInterface<std::tuple<ServerKind, PrivacyCase>> {
 protected:
  void SetUp() override {
    kind = std::get<0>(GetParam());
    SharedServerTest::SetUp();
  }

  RunningApp& latest(const std::string& name) {
    const auto it = std::find_if(apps_.rbegin(), apps_.rend(),
                                 [&](const RunningApp& app) { return app.name == name; });
    EXPECT_NE(it, apps_.rend()) << name << " never started";
    return *it;
  }

  void start(const Step& step, HelperRun* run) {
    RunningApp& app = apps_.emplace_back();
    app.name = step.app;
    app.heardFrom = run == nullptr ? 0 : run->audio().size();
    if (step.second == 0) {
      app.fake = play(step.app, step.frequency);
      app.pid = app.fake->pid();
    } else {
      const auto program = folder.path() / step.app;
      std::filesystem::copy_file(
          kind == kPipeWire ? VASKEREL_TONE_CLIENT : VASKEREL_PULSE_TONE_CLIENT, program,
          std::filesystem::copy_options::overwrite_existing);
      app.toneClient = std::make_unique<ChildProcess>(clientCommand(
          {program.string(), std::to_string(step.frequency), std::to_string(step.second)},
          runtime));
      app.pid = app.toneClient->pid();
      ASSERT_TRUE(pollUntil(
          [&] {
            if (kind == kPulseAudio) return playsOnPulseAudio(runtime, step.app, app.pid);
            const auto now = graph();
            return isPlaying(now, nodesOfBinary(now, step.app));
          },
          kEventTimeout));
    }
  }

  std::vector<RunningApp> apps_;
};

TEST_P(TapPrivacy, HearsOnlyTheMatchedApplications) {
  const PrivacyCase& c = std::get<1>(GetParam());
  std::optional<HelperRun> run;
  bool restart = false;
  for (const Step& step : c.steps) {
    SCOPED_TRACE(step.app + " at step " + std::to_string(&step - c.steps.data()));
    switch (step.action) {
      case D::kPlay:
        start(step, run ? &*run : nullptr);
        break;
      case D::kQuit: {
        RunningApp& app = latest(step.app);
        if (app.fake) {
          app.fake->quit();
        } else {
          app.toneClient->signal(SIGTERM);
          app.toneClient->wait();
        }
        app.quit = true;
        break;
      }
      case D::kOpenStream:
        latest(step.app).toneClient->signal(SIGUSR1);
        break;
      case D::kStarted: {
        if (!run) {
          run.emplace("capture", std::vector<std::string>{"--bundles", c.bundles}, server());
          ASSERT_TRUE(run->ready());
        }
        std::vector<pid_t> pids;
        for (const RunningApp& app : apps_) {
          if (!app.quit && ("," + step.app + ",").find("," + app.name + ",") != std::string::npos) {
            pids.push_back(app.pid);
          }
        }
        std::sort(pids.begin(), pids.end());
        auto event = run->nextEvent(restart ? kRebuildTimeout : kEventTimeout);
        // A rebuild that takes over 3 s says so once, as a setup does; the old tap's
        // streams end first.
        if (restart && event && event->value("event", "") == "waiting") {
          EXPECT_EQ(*event, (Event{{"event", "waiting"},
                                   {"stage", "tap_create"},
                                   {"seconds", 3},
                                   {"source", "process"},
                                   {"processes", pids}}));
          event = run->nextEvent(kRebuildTimeout);
        }
        EXPECT_EQ(event, startedEvent("process", pids,
                                      restart ? std::optional<std::string>("process_change")
                                              : std::nullopt));
        restart = true;
        break;
      }
      case D::kHears:
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->hearTone(step.frequency, kAmplitude, kEventTimeout))
            << step.frequency << " Hz not heard";
        break;
      case D::kNeverHears: {
        ASSERT_TRUE(run);
        ASSERT_TRUE(run->hearFor(kStrangerWindow));
        EXPECT_LT(decibels(run->loudestSince(step.frequency, latest(step.app).heardFrom), 1.0),
                  kAbsentDbfs);
        // Not linked either: the tone may have been too short to measure.
        if (kind != kPipeWire) break;
        const auto now = graph();
        EXPECT_EQ(linksBetween(now, nodesOfBinary(now, step.app),
                               nodesNamedWith(now, "app.vaskerel.audio.capture")),
                  0u);
        break;
      }
    }
  }
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->waitingEvents().empty());
  run->stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Apps, TapPrivacy,
                         ::testing::Combine(kBothServers, ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return serverName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Strangers take the ids of tapped applications the moment those quit: a link that the
// capture asked for just then may reach a stranger's port. Tapped applications that play
// silence come and go around a steady one, strangers play a tone between them, and every
// sample that the parent gets must be zero.
class ReusedIdChurn : public OnEachServer {
 protected:
  // An application of `seconds` of `tone` in a folder of its own, so that instances under
  // one name can overlap; it ends by itself.
  std::unique_ptr<FakeMeetingApp> launch(const std::string& slot, const std::string& name,
                                         double frequency, double seconds) {
    const auto dir = folder.path() / slot;
    std::filesystem::create_directories(dir);
    AppLaunch how{.api = kind == kPulseAudio ? AppLaunch::Api::kPulse : AppLaunch::Api::kNative,
                  .ownPidNamespace = false,
                  .seconds = seconds};
    return std::make_unique<FakeMeetingApp>(
        dir, name, StereoTone{frequency, kAmplitude, kAmplitude}, runtime, how);
  }
};

TEST_P(ReusedIdChurn, NoStrangerSampleEverReachesTheParent) {
  constexpr int kRounds = 200;
  constexpr int kTappedSlots = 3;
  constexpr int kStrangerSlots = 3;
  // Keeps the capture on processes throughout (with nothing matched it would take all),
  // and silent: anything but zero is a stranger's.
  auto steady = play("zoom", StereoTone{0, kAmplitude, kAmplitude}, AppLaunch{.seconds = 120});
  HelperRun run("capture", {"--bundles", "zoom"}, server());
  ASSERT_TRUE(run.ready());
  ASSERT_EQ(run.nextEvent(), startedEvent("process", {steady->pid()}));
  // Strangers start while the capture is new too: on PulseAudio the sink may still be
  // rendering a long block from before the capture.
  ASSERT_TRUE(run.hear(0.5));

  std::vector<std::unique_ptr<FakeMeetingApp>> tapped(kTappedSlots);
  std::vector<std::unique_ptr<FakeMeetingApp>> strangers(kStrangerSlots);
  for (int round = 0; round < kRounds; ++round) {
    // Lifetimes that wander over the capture's settle time, so that links are asked for
    // at every point of a tapped application's life and end.
    auto& app = tapped[round % kTappedSlots];
    if (app) app->wait();
    app = launch("tapped" + std::to_string(round % kTappedSlots), "zoom", 0,
                 0.05 + 0.03 * (round % 7));
    auto& stranger = strangers[round % kStrangerSlots];
    if (stranger) stranger->wait();
    stranger = launch("stranger" + std::to_string(round % kStrangerSlots), "music-player", 440,
                      0.05 + 0.03 * (round % 5));
    // Keeps the socket drained; the events wait for the end.
    ASSERT_TRUE(run.hearFor(std::chrono::milliseconds(0)));
  }
  for (auto& app : tapped)
    app->wait();
  for (auto& stranger : strangers)
    stranger->wait();
  ASSERT_TRUE(run.hearFor(std::chrono::seconds(1)));

  const auto audio = run.audio();
  ASSERT_GT(audio.size(), 16000u * 5) << "the capture stopped delivering";
  const auto loud = std::find_if(audio.begin(), audio.end(), [](float s) { return s != 0.0f; });
  EXPECT_EQ(loud, audio.end()) << "a stranger's sample at " << (loud - audio.begin()) / 16000.0
                               << " s of " << audio.size() / 16000.0 << " s";
  // Still a working capture of what it matched.
  auto loudApp = launch("loud", "zoom", 700, 30);
  EXPECT_TRUE(run.hearTone(700, kAmplitude, kRebuildTimeout));
  while (run.nextEvent(std::chrono::milliseconds(0))) {
  }
  run.stopWithSIGTERM(cleanCleanup());
}

INSTANTIATE_TEST_SUITE_P(Servers, ReusedIdChurn, kBothServers, serverTestName);

}  // namespace
}  // namespace vaskerel::testing
