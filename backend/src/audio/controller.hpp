#pragma once
// The player's handle: the one object through which the program talks to the audio
// engine thread. Transport operations clamp their argument, write the shared PlayerState
// at once (so readers see the new state before the engine acts), post a PlayerCommand and
// return; nothing here waits for the engine. Each shared cell has its own lock, held for
// one short copy or write; no operation holds two.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/equaliser.hpp"
#include "audio/output_device.hpp"
#include "audio/pipeline.hpp"
#include "audio/track_metadata.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::audio {

struct PlayerState {
    bool is_playing = false;
    double position = 0;
    double duration = 0;
    float volume = 1.0f;
    std::optional<TrackMetadata> current_track;
};
MAVELIN_RECORD(PlayerState, is_playing, position, duration, volume, current_track)

enum class ReplayGainMode { Off = 0, Track = 1, Album = 2 };

struct ReplayGainSettings {
    ReplayGainMode mode = ReplayGainMode::Off;
    double preamp = 0;    // dB, -12..12
    double fallback = 0;  // dB, -12..0, for files without ReplayGain values
    bool operator==(const ReplayGainSettings&) const = default;
};

// "track" and "album" in any letter case; anything else is Off.
ReplayGainMode parse_replaygain_mode(std::string_view text);

// 0 for v <= 0, v² up to 1, 2^(3(v-1)) above (2.0 gives 8.0).
float volume_curve(float v) noexcept;
// The sink volume of a track: the volume curve times its ReplayGain factor, clamped to
// 0..10 when a mode is on.
float effective_gain(float volume, const std::optional<ReplayGainInfo>& rg, const ReplayGainSettings& s) noexcept;

// ----------------------------------------------------------------------------- messages

// The engine's answer to a start while it has no output: nullopt once the track sounds,
// else the worded reason ("Audio-Ausgabe konnte nicht initialisiert werden: ...").
using OutputVerdict = Channel<std::optional<std::string>>;

namespace cmd {
// `verdict`, when given, is answered once the engine has tried to start. `track`, the
// record play_track answered, goes into the state again as the engine starts the file: a
// track change it announced after the controller wrote the state is then not left there.
struct Play {
    std::string path;
    std::shared_ptr<OutputVerdict> verdict;
    std::optional<TrackMetadata> track;
};
struct PlayRadio { std::string url; std::string station_name; };
struct QueueNext {
    std::string path;
    double duration = 0;  // seconds, as its metadata says; 0 when not known
};
struct Resume { std::shared_ptr<OutputVerdict> verdict; };
struct Pause {};
struct Stop {};
struct SetVolume { float volume; };
struct SetBalance { float balance; };
struct Seek { double position; };
struct GetState { std::shared_ptr<Channel<PlayerState>> reply; };
struct RefreshDevice {};
struct SetDevice { std::optional<std::string> name; };
}  // namespace cmd

using PlayerCommand = std::variant<cmd::Play, cmd::PlayRadio, cmd::QueueNext, cmd::Resume, cmd::Pause, cmd::Stop,
                                   cmd::SetVolume, cmd::SetBalance, cmd::Seek, cmd::GetState, cmd::RefreshDevice,
                                   cmd::SetDevice>;

namespace event {
struct Position { double seconds; };
struct TrackEnded {};
struct GaplessTrackChanged { TrackMetadata track; };
struct DeviceInitFailed { std::string message; };
struct PlayFailed { std::string path; std::string message; };
struct Paused { double position; };
struct IcyMetadata { std::string title; std::optional<std::string> station; std::optional<std::string> genre; };
struct RadioStatus { std::string url; std::string state; std::optional<std::string> message; };
}  // namespace event

using PlayerEvent = std::variant<event::Position, event::TrackEnded, event::GaplessTrackChanged,
                                 event::DeviceInitFailed, event::PlayFailed, event::Paused, event::IcyMetadata,
                                 event::RadioStatus>;

// The payload of the window event a player event becomes (the shell names the event).
json player_event_payload(const PlayerEvent& e);

// ------------------------------------------------------------------------ shared cells

struct SharedPlayerState {
    std::mutex mutex;
    PlayerState state;
};

struct SharedReplayGain {
    std::shared_mutex mutex;
    ReplayGainSettings settings;
};

// What the engine starts a radio stream with. The radio thread plays on an output of its
// own and ends once `generation` no longer holds the value it started with.
struct RadioStart {
    std::string url;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::shared_ptr<std::atomic<float>> volume;  // the raw volume 0..2
    std::shared_ptr<EqState> eq;
    std::shared_ptr<Channel<PlayerEvent>> events;
    std::optional<std::string> device;
    // Raised while the station's sound is playing, lowered while it connects or has failed:
    // the player's state and clock follow it.
    std::shared_ptr<std::atomic<bool>> sounding;
};
// Starts the radio thread; throws mavelin::Error when it cannot be started.
using RadioSpawner = std::function<void(RadioStart)>;

// How the engine learns about tracks (tags, duration, ReplayGain).
struct TrackReader {
    std::function<Result<TrackMetadata>(std::string_view path)> metadata;
    std::function<std::optional<ReplayGainInfo>(std::string_view path)> replaygain;
};

struct EngineDeps {
    std::shared_ptr<OutputBackend> backend;  // null: the system output
    TrackReader reader;                      // empty members: the tag reader
    RadioSpawner spawn_radio;                // empty: radio streams are not available
};

inline constexpr const char* kClosedChannel = "sending on a closed channel";
// Why nothing can sound: no output opens, at the start, at a play or at a resume. The
// windows know this failure by its beginning and do not move on to the next file, which
// would only meet it too.
inline constexpr const char* kNoOutput = "Audio-Ausgabe konnte nicht initialisiert werden: {}";

// The longest crossfade, in seconds.
inline constexpr double kMaxCrossfadeSecs = 12.0;

class AudioController {
public:
    // Creates the shared cells and starts the engine thread at once.
    explicit AudioController(EngineDeps deps = {});
    // Closes the command channel and waits for the engine thread (the program never
    // destroys its controller; tests do).
    ~AudioController();
    AudioController(const AudioController&) = delete;
    AudioController& operator=(const AudioController&) = delete;

    // While the engine has no output, play_track and resume wait (up to a few seconds)
    // for it to open one, and answer kNoOutput when it cannot; `is_playing`
    // is then left false. With an output they post and return at once. play_track of a
    // local file that does not exist answers "Datei nicht gefunden: {path}" and changes nothing.
    Result<TrackMetadata> play_track(const std::string& path);
    Result<TrackMetadata> play_radio_stream(const std::string& url, const std::string& station_name);
    Result<TrackMetadata> queue_next_track(const std::string& path);
    Result<void> resume();
    Result<void> pause();
    Result<void> stop();
    Result<void> set_volume(float volume);
    Result<void> set_balance(float balance);
    Result<void> seek(double position);
    PlayerState get_player_state() const;
    // Held to 0..kMaxCrossfadeSecs.
    Result<void> set_crossfade_secs(double seconds);
    Result<void> set_output_device(std::optional<std::string> name);
    Result<void> store_replaygain_mode(ReplayGainMode mode);
    Result<void> store_replaygain_settings(ReplayGainMode mode, double preamp, double fallback);
    ReplayGainSettings replaygain_settings() const;
    double crossfade_secs() const noexcept;
    std::vector<PlayerEvent> drain_player_events();
    // The newest `count` (at most 4096) tap samples, oldest first, and their sample rate;
    // `written`, when given, gets the tap's count of samples ever written, read with them.
    std::optional<std::pair<std::vector<float>, std::uint32_t>> read_sample_tap(std::size_t count,
                                                                                std::uint64_t* written = nullptr) const;

    Result<void> set_eq_band(std::size_t band, float gain_db);
    Result<void> set_eq_preamp(float preamp_db);
    Result<bool> load_eq_preset(const std::string& name);
    EqSettingsView get_eq_settings() const;

    // Posts a raw command (GetState and tests).
    Result<void> post(PlayerCommand c);

private:
    // Posts a start command; while no output is open, waits for the engine's verdict.
    template <class Command>
    Result<void> post_start(Command c, bool output_open);

    std::shared_ptr<Channel<PlayerCommand>> commands_;
    std::shared_ptr<SharedPlayerState> state_;
    std::shared_ptr<EqState> eq_;
    std::shared_ptr<SharedReplayGain> replaygain_;
    std::shared_ptr<Channel<PlayerEvent>> events_;
    std::shared_ptr<SampleTap> tap_;
    std::shared_ptr<std::atomic<double>> crossfade_;
    std::shared_ptr<std::atomic<bool>> output_open_;  // the engine holds a working output
    TrackReader reader_;
    std::thread engine_;
};

}  // namespace mavelin::audio
