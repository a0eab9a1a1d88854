// Shared by the notification and sound tests: the shell on the fixture web
// app with a notification daemon, calls into the page, and what the sound
// player must have played.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "platform/desktop/audio.h"
#include "sound.h"

namespace lumora::e2e {

// The samples that playing `clip` must send to the device: the clip compiled
// into the program, decoded, at the clip's volume.
inline std::vector<std::int16_t> played_samples(sound::Clip clip) {
  const auto data = sound::clip_data(clip);
  auto pcm = platform::audio::decode(data.bytes);
  if (!pcm) return {};
  platform::audio::apply_volume(pcm->samples, data.volume);
  return pcm->samples;
}

// The largest absolute sample of the decoded clip, relative to full scale.
inline double decoded_peak(sound::Clip clip) {
  auto pcm = platform::audio::decode(sound::clip_data(clip).bytes);
  int peak = 0;
  if (pcm)
    for (std::int16_t s : pcm->samples) peak = std::max(peak, s < 0 ? -int(s) : int(s));
  return peak / 32768.0;
}

// An ALSA default device that, for each opening, runs a recorder which notes
// the time it starts, then waits a second before it takes the data (so that
// the play holds the device meanwhile), and notes the time it was closed.
// Returns ShellOptions::env entries that select it.
inline std::map<std::string, std::string> slow_audio(const Env& env, const std::string& dir) {
  const std::string script = env.root() + "/slow-record";
  write_file(script, "#!/bin/sh\nf=\"" + dir + "/play-$(date +%s%N)-$$\"\n"
                     "date +%s%N > \"$f.start.part\" && mv \"$f.start.part\" \"$f.start\"\n"
                     "sleep 1\ncat > \"$f.raw\"\n"
                     "date +%s%N > \"$f.end.part\" && mv \"$f.end.part\" \"$f.end\"\n");
  run_command({"chmod", "+x", script});
  run_command({"mkdir", "-p", dir});
  const std::string config = env.root() + "/slow-alsa.conf";
  write_file(config, "pcm.!default { type file; slave.pcm { type null }; file \"|" + script +
                         "\"; format \"raw\" }\n");
  return {{"ALSA_CONFIG_PATH", config}};
}

// One recording of the slow device: start and end in nanoseconds.
struct SlowPlay {
  long long start = 0, end = 0;
  std::vector<std::int16_t> samples;
};

inline std::vector<SlowPlay> slow_plays(const std::string& dir) {
  std::vector<SlowPlay> plays;
  const auto list = run_command({"sh", "-c", "cd '" + dir + "' && ls *.end 2>/dev/null | sed 's/\\.end$//'"});
  std::size_t from = 0;
  for (std::size_t nl; (nl = list.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string base = dir + "/" + list.out.substr(from, nl - from);
    SlowPlay play;
    play.start = std::stoll(read_file(base + ".start"));
    play.end = std::stoll(read_file(base + ".end"));
    const std::string raw = read_file(base + ".raw");
    play.samples.resize(raw.size() / 2);
    std::memcpy(play.samples.data(), raw.data(), play.samples.size() * 2);
    plays.push_back(std::move(play));
  }
  return plays;
}

// The shell with the fixture web app showing, a notification daemon on the
// bus, and the bridge's notification permission answered.
class SoundSession {
 public:
  enum class Device { capture, slow };

  // The capture device of the harness unless `options` or `device` say otherwise.
  explicit SoundSession(ShellOptions options = {}, Device device = Device::capture) : daemon_(env_.bus_address()) {
    if (device == Device::slow) options.env.merge(slow_audio(env_, slow_dir()));
    app_.start();
    shell_.emplace(env_, std::move(options));
    ready_ = app_.wait_for_page() && app_.eval_in_page("window.__lumoraNotificationsReady.then(() => true)") == true;
  }

  bool ready() const { return ready_; }
  // Where the slow device keeps its recordings.
  std::string slow_dir() const { return env_.root() + "/plays"; }
  Env& env() { return env_; }
  FakeNotifications& daemon() { return daemon_; }
  FixtureWebApp& app() { return app_; }
  Shell& shell() { return *shell_; }

  // Constructs a Notification in the page and returns "show" or "error",
  // whichever the object fires first.
  std::string notify_in_page(const Json& title, const Json& options) {
    const Json result = app_.eval_in_page(
        "new Promise(resolve => { const n = new Notification(" + title.dump() + ", " + options.dump() +
        "); n.addEventListener('show', () => resolve('show')); n.addEventListener('error', () => resolve('error')); })");
    return result.is_string() ? result.get<std::string>() : result.dump();
  }

  // Calls a command through the platform's invoke function; {"ok": answer}
  // or {"error": text}.
  Json invoke(const std::string& command, const Json& args) {
    return app_.eval_in_page("window.__lumoraInvoke(" + Json(command).dump() + ", " + args.dump() +
                             ").then(v => ({ok: v === undefined ? null : v}), e => ({error: e}))");
  }

  // The stderr lines that the program wrote itself.
  std::vector<std::string> our_stderr_lines() const {
    std::vector<std::string> ours;
    for (auto& line : shell_->stderr_lines())
      if (line.starts_with("lumora:")) ours.push_back(line);
    return ours;
  }

 private:
  Env env_;
  FakeNotifications daemon_;
  FixtureWebApp app_;
  std::optional<Shell> shell_;
  bool ready_ = false;
};

}  // namespace lumora::e2e
