/*
 * Decodes MP3 clips held in memory with libmpg123 and plays them through ALSA. Decoder feeds the
 * library from the caller's span through in-memory read and seek callbacks, so the span must
 * outlive the Decoder, and it records the format the library reports while reading. decode gathers
 * every chunk into one buffer. play opens a device first, configures it from the first decoded
 * chunk, then scales and writes each chunk frame by frame before draining.
 */
#include "platform/desktop/audio.h"

#include <alsa/asoundlib.h>
#include <mpg123.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/types.h>

#include "base/try.h"

namespace lumora::platform::audio {
namespace {

// ---------------------------------------------------------------------------
// Decoder: libmpg123 reading the clip in place through its reader callbacks.

struct Source {
  // pos stays within 0..bytes.size(); both callbacks keep it there.
  std::span<const unsigned char> bytes;
  std::size_t pos = 0;
};

mpg123_ssize_t read_source(void* handle, void* buf, size_t count) {
  auto* src = static_cast<Source*>(handle);
  // At most what is left is copied, so a read at the end returns 0. For example, with 1000 bytes,
  // pos 900 and count 4096: n is 100 and pos becomes 1000.
  const std::size_t n = std::min(count, src->bytes.size() - src->pos);
  std::memcpy(buf, src->bytes.data() + src->pos, n);
  src->pos += n;
  return static_cast<mpg123_ssize_t>(n);
}

off_t seek_source(void* handle, off_t offset, int whence) {
  auto* src = static_cast<Source*>(handle);
  off_t base = 0;
  // Offsets count from the start, the current position or the end, as with lseek. Any other whence
  // fails.
  if (whence == SEEK_CUR) base = static_cast<off_t>(src->pos);
  else if (whence == SEEK_END) base = static_cast<off_t>(src->bytes.size());
  else if (whence != SEEK_SET) return -1;
  const off_t target = base + offset;
  // A target before the start or past the end fails with -1 and leaves pos unchanged.
  if (target < 0 || target > static_cast<off_t>(src->bytes.size())) return -1;
  src->pos = static_cast<std::size_t>(target);
  return target;
}

struct HandleDeleter {
  void operator()(mpg123_handle* h) const {
    // mpg123_close releases the opened source before mpg123_delete frees the handle.
    mpg123_close(h);
    mpg123_delete(h);
  }
};

class Decoder {
 public:
  static std::expected<Decoder, std::string> open(std::span<const unsigned char> mp3) {
    static std::once_flag init;
    // mpg123_init runs once per process, on the first open, even when several threads open at the
    // same time.
    std::call_once(init, [] { mpg123_init(); });
    int err = MPG123_OK;
    Decoder d;
    // The Source lives on the heap, so the address given to the library survives when the Decoder
    // is moved out on return.
    d.source_ = std::make_unique<Source>(Source{mp3});
    d.handle_.reset(mpg123_new(nullptr, &err));
    if (!d.handle_) return std::unexpected(std::string("cannot make a decoder: ") + mpg123_plain_strerror(err));
    mpg123_handle* h = d.handle_.get();
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Signed 16-bit output at the clip's own rate and channel count.
    mpg123_format_none(h);
    // Every rate the library supports is allowed, in mono or stereo, but only as signed 16-bit.
    // Output is therefore always int16 at the stream's own rate and channel count.
    const long* rates = nullptr;
    std::size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (std::size_t i = 0; i < nrates; ++i)
      mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    // The in-memory callbacks replace file access before opening, and source_ is the handle they
    // receive. No cleanup callback is given because the Decoder owns source_.
    if (mpg123_replace_reader_handle(h, read_source, seek_source, nullptr) != MPG123_OK ||
        mpg123_open_handle(h, d.source_.get()) != MPG123_OK)
      return std::unexpected(std::string("cannot open the clip: ") + mpg123_strerror(h));
    return d;
  }

  // Fills `out` with up to out.size() samples; returns the count, 0 at the end.
  std::expected<std::size_t, std::string> read(std::span<std::int16_t> out) {
    for (;;) {
      std::size_t done = 0;
      const int rc = mpg123_read(handle_.get(), out.data(), out.size_bytes(), &done);
      // A format change updates rate_ and channels_. If no bytes came with it, reading goes on
      // until samples arrive.
      if (rc == MPG123_NEW_FORMAT) {
        int encoding = 0;
        mpg123_getformat(handle_.get(), &rate_, &channels_, &encoding);
        if (done == 0) continue;
      }
      if (rc == MPG123_DONE && done == 0) return 0;
      if (rc != MPG123_OK && rc != MPG123_DONE && rc != MPG123_NEW_FORMAT)
        return std::unexpected(std::string("cannot decode the clip: ") + mpg123_strerror(handle_.get()));
      // An OK read that produced nothing is retried, so it is not mistaken for the end. Only a
      // return of 0 means the end.
      if (done == 0 && rc == MPG123_OK) continue;
      // done counts bytes. For example, 8192 bytes are 4096 samples, or 2048 stereo frames.
      return done / sizeof(std::int16_t);
    }
  }

  // Valid once the first samples have been read.
  long rate() const { return rate_; }
  int channels() const { return channels_; }

 private:
  std::unique_ptr<Source> source_;  // stable address for the reader callbacks
  std::unique_ptr<mpg123_handle, HandleDeleter> handle_;
  // These stay zero until the library reports a format; decode tests channels for that.
  long rate_ = 0;
  int channels_ = 0;
};

// ---------------------------------------------------------------------------
// Output: an ALSA playback device.

struct PcmDeleter {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmDeleter>;

// The library's diagnostics (a missing card, a plugin it cannot load) would
// go to the program's standard error, which carries only the program's own
// lines; each failure that matters comes back as an error code anyway.
void ignore_diagnostic(const char*, int, const char*, int, const char*, ...) {}

void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(ignore_diagnostic); });
}

// Opened without blocking, so that a busy device fails instead of waiting;
// then switched to blocking writes.
PcmPtr try_open(const char* name) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
  PcmPtr owned(pcm);
  // If switching to blocking mode fails, owned closes the device and it counts as not opened.
  if (snd_pcm_nonblock(pcm, 0) < 0) return nullptr;
  return owned;
}

PcmPtr open_output() {
  quiet_library();
  if (auto pcm = try_open("default")) return pcm;
  void** hints = nullptr;
  // -1 asks for the hints of every card. If no hints can be had, there is no device.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return nullptr;
  PcmPtr found;
  for (void** hint = hints; *hint && !found; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* ioid = snd_device_name_get_hint(*hint, "IOID");  // null: both directions
    const bool output = !ioid || std::string_view(ioid) == "Output";
    // "default" was already tried above. The loop stops at the first hint that opens.
    if (name && output && std::string_view(name) != "default") found = try_open(name);
    // ALSA allocates both hint strings with malloc; free accepts null ones too.
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return found;
}

std::string alsa_error(std::string_view what, long err) {
  return std::string(what) + ": " + snd_strerror(static_cast<int>(err));
}

}  // namespace

void apply_volume(std::span<std::int16_t> samples, float volume) {
  for (auto& s : samples) {
    // For example, sample 20000 at volume 2.0 gives 40000, which is clamped to 32767. Sample -3 at
    // volume 0.5 gives -1.5, which rounds to even, -2, under the default rounding mode.
    const float v = std::nearbyint(static_cast<float>(s) * volume);
    s = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
}

std::expected<Pcm, std::string> decode(std::span<const unsigned char> mp3) {
  LUMORA_TRY(decoder, Decoder::open(mp3));
  Pcm pcm;
  // The chunk is reused for every read; only its first n samples are appended.
  std::vector<std::int16_t> chunk(16384);
  for (;;) {
    LUMORA_TRY(n, decoder.read(chunk));
    if (n == 0) break;
    pcm.samples.insert(pcm.samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // A clip whose decoder never reported a format has no rate or channel count to return.
  if (decoder.channels() == 0) return std::unexpected(std::string("cannot decode the clip: no audio frames"));
  pcm.rate = decoder.rate();
  pcm.channels = decoder.channels();
  return pcm;
}

std::expected<void, std::string> play(std::span<const unsigned char> mp3, float volume) {
  // The device is opened before decoding, so a missing device fails before any work is done.
  PcmPtr pcm = open_output();
  if (!pcm) return std::unexpected(std::string("no audio output device could be opened"));

  LUMORA_TRY(decoder, Decoder::open(mp3));

  std::vector<std::int16_t> chunk(8192);
  bool configured = false;
  for (;;) {
    LUMORA_TRY(n, decoder.read(chunk));
    if (n == 0) break;
    if (!configured) {
      // The device is configured once, from the first chunk, because the rate and channel count
      // are known only after a read. The 1 lets ALSA resample, and 100000 is the requested latency
      // in microseconds.
      const int err = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                                         static_cast<unsigned>(decoder.channels()),
                                         static_cast<unsigned>(decoder.rate()), 1, 100000);
      if (err < 0) return std::unexpected(alsa_error("cannot configure the audio output", err));
      configured = true;
    }
    std::span<std::int16_t> samples(chunk.data(), n);
    apply_volume(samples, volume);
    const auto channels = static_cast<std::size_t>(decoder.channels());
    // snd_pcm_writei counts frames of one sample per channel. For example, 8192 stereo samples are
    // 4096 frames.
    std::size_t frames = samples.size() / channels;
    const std::int16_t* data = samples.data();
    while (frames > 0) {
      snd_pcm_sframes_t written = snd_pcm_writei(pcm.get(), data, frames);
      if (written < 0) {
        // The last argument of 1 keeps recovery silent. If recovery fails, play fails; otherwise
        // the same frames are written again.
        if (snd_pcm_recover(pcm.get(), static_cast<int>(written), 1) < 0)
          return std::unexpected(alsa_error("cannot write to the audio output", written));
        continue;
      }
      data += static_cast<std::size_t>(written) * channels;
      frames -= static_cast<std::size_t>(written);
    }
  }
  if (!configured) return std::unexpected(std::string("cannot decode the clip: no audio frames"));
  // Blocks until every queued frame has played. The device is closed when pcm goes out of scope.
  snd_pcm_drain(pcm.get());
  return {};
}

}  // namespace lumora::platform::audio
