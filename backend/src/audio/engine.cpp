#include "audio/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "audio/crossfade.hpp"
#include "audio/device_recovery.hpp"
#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::audio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr auto kPoll = std::chrono::milliseconds(25);

void answer(const std::shared_ptr<OutputVerdict>& verdict, std::optional<std::string> why) {
    if (verdict) verdict->send(std::move(why));
}

double secs(Clock::duration d) noexcept { return duration<double>(d).count(); }
std::int64_t whole_secs(Clock::duration d) noexcept {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// "1.5s", "250ms", "800µs", "12ns".
std::string played_text(double s) {
    if (s >= 1) return fmt::format("{}s", s);
    if (s >= 1e-3) return fmt::format("{}ms", s * 1e3);
    if (s >= 1e-6) return fmt::format("{}µs", s * 1e6);
    return fmt::format("{}ns", static_cast<std::int64_t>(clamped_count(s * 1e9)));
}

// Whether a local file ran dry at `position`, more than a second before the end of a track
// `duration` long, because it can no longer be looked at (the disk or share holding it is
// away). A file that is still there and ends early (a length only guessed) ends as ever.
bool cut_off_by_its_file(const std::string& path, double position, double duration) {
    if (!(duration > 0 && position < duration - 1) || !platform::is_local_path(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0;
}

// The same question put by the sink, where the track runs out with the next one waiting
// after it: the next one then stays out, and the end is judged as with nothing lined up.
CutShortCheck cut_off_check(std::string path, double duration) {
    return [path = std::move(path), duration](double ran_out_at) {
        return cut_off_by_its_file(path, ran_out_at, duration);
    };
}

struct StartResult {
    std::shared_ptr<Sink> sink;
    double decoded_length = 0;
    std::optional<std::string> queued_path;
    std::uint64_t queued_number = 0;
    std::uint32_t queued_rate = 0;
    std::optional<ReplayGainInfo> queued_replaygain;
};

class Engine {
public:
    explicit Engine(EngineContext c) : c_(std::move(c)) {}

    void run() {
        balance_ = std::make_shared<BalanceCell>(0.0f);
        radio_volume_ = std::make_shared<std::atomic<float>>(1.0f);
        radio_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (auto opened = open_default_output(*c_.deps.backend)) {
            set_output(std::move(opened).value());
        } else {
            // The engine lives on without an output; the next start tries again.
            output_error_ = opened.error();
            const std::string msg = fmt::format(kNoOutput, opened.error());
            log::error("[Audio] {}", msg);
            send(event::DeviceInitFailed{msg});
        }
        const auto now = Clock::now();
        last_position_event_at_ = last_activity_at_ = last_health_check_at_ = now;
        recovery_.start(now);

        while (iterate()) {
        }
        if (current_sink_) current_sink_->stop();
        crossfade_.stop();
        current_sink_.reset();
        set_output(nullptr);
    }

private:
    // ------------------------------------------------------------------ helpers

    void send(PlayerEvent e) { c_.events->send(std::move(e)); }

    template <class F>
    void with_state(F&& f) {
        std::lock_guard lock(c_.state->mutex);
        f(c_.state->state);
    }

    ReplayGainSettings settings_copy() {
        std::shared_lock lock(c_.replaygain->mutex);
        return c_.replaygain->settings;
    }

    float track_gain(const std::optional<ReplayGainInfo>& rg, const ReplayGainSettings& s) const noexcept {
        return effective_gain(volume_, rg, s);
    }

    double crossfade_length() const noexcept {
        const double v = c_.crossfade->load(std::memory_order_relaxed);
        return std::isfinite(v) && v > 0 ? v : 0.0;
    }

    bool clock_running() const noexcept { return clock_started_at_.has_value(); }
    double position(Clock::time_point now) const noexcept {
        return clock_started_at_ ? position_offset_ + secs(now - *clock_started_at_) : position_offset_;
    }
    double state_duration() {
        std::lock_guard lock(c_.state->mutex);
        return c_.state->state.duration;
    }

    StageShared stages() const { return StageShared{c_.eq, balance_, c_.tap}; }

    std::optional<ReplayGainInfo> replaygain_of(const std::string& path) { return c_.deps.reader.replaygain(path); }

    void drop_current() {
        if (current_sink_) current_sink_->stop();
        current_sink_.reset();
    }

    void set_output(std::unique_ptr<AudioOutput> o) {
        output_ = std::move(o);
        c_.output_open->store(output_ && !output_->device_lost());
    }

    // Opens the output for `opened_device_` and replaces the current one. Throws.
    void reopen_output() {
        bool stand_in = false;
        auto fresh = open_output_device(*c_.deps.backend, opened_device_, &stand_in);
        set_output(std::move(fresh));
        on_stand_in_ = stand_in;
        chosen_back_ = false;
    }

    // A working output, opened now when there is none or the one there has gone. False
    // when none can be had: then there is no output at all and `output_error_` says why.
    bool ensure_output() {
        if (output_ && !output_->device_lost()) return true;
        try {
            reopen_output();
            return true;
        } catch (const std::exception& e) {
            set_output(nullptr);
            output_error_ = e.what();
            return false;
        }
    }

    // A start that found no output: the track waits at `position_offset_` for one (the
    // retry of `iterate`, or the next start), and the player says it is not playing.
    std::string hold_for_output(const std::string& path) {
        held_ = true;
        clock_started_at_.reset();
        end_handled_ = true;
        const double at = position_offset_;
        with_state([&](PlayerState& s) {
            s.is_playing = false;
            s.position = at;
        });
        const std::string msg = fmt::format(kNoOutput, output_error_);
        log::error("[Audio] {}", msg);
        send(event::PlayFailed{path, msg});
        return msg;
    }

    // Opens `path` (the current track) into a new sink; re-appends `queued` (at its own gain)
    // when given.
    StartResult start_track(const std::string& path, double start, bool paused,
                            const std::optional<std::string>& queued) {
        const auto settings = settings_copy();
        StartResult r;
        r.sink = build_track_source(path, *output_, stages(), track_gain(current_replaygain_, settings), start,
                                    &r.decoded_length, paused, cut_off_check(path, duration_));
        if (queued) {
            auto opened = open_audio_source(*queued);
            if (!opened) {
                log::error("[Audio] re-queue of {} after rebuild failed: {}", *queued, opened.error());
            } else {
                auto src = decoder_stage(std::move(opened).value());
                queued_decoded_length_ = decoded_seconds(*src);
                r.queued_rate = static_cast<std::uint32_t>(source_rate(*src));
                r.queued_replaygain = replaygain_of(*queued);
                const float gain = track_gain(r.queued_replaygain, settings);
                r.queued_number = r.sink->append(wrap_track_source(std::move(src), 0, stages()), gain,
                                                 cut_off_check(*queued, queued_duration_));
                r.queued_path = *queued;
            }
        }
        return r;
    }

    // The next track a rebuilt sink is to hold again: only one that was in the old sink. One
    // kept for a fade stays kept; put in the sink as well, it would sound a second time
    // from the fading sink once the playing file runs out.
    std::optional<std::string> take_appended_queued() {
        if (!queued_number_) return std::nullopt;
        return std::exchange(queued_path_, std::nullopt);
    }

    // Lets go of the lined-up next track while it has not begun (only remembered for a fade,
    // or still waiting in the sink); one the mixer has taken stays.
    void let_go_of_queued() {
        if (queued_number_ && !(current_sink_ && current_sink_->withdraw(queued_number_))) return;
        queued_path_.reset();
        queued_number_ = 0;
    }

    // The next track of a sink that went without a new one stays lined up, to go into the
    // next sink: the player sent it once and sends it again only when what follows changes.
    void keep_queued_without_sink(std::optional<std::string> queued) {
        if (queued) queued_path_ = std::move(queued);
        queued_number_ = 0;
    }

    void install(StartResult r, double start, bool paused) {
        incoming_dry_at_.reset();
        drop_current();
        current_sink_ = std::move(r.sink);
        decoded_length_ = r.decoded_length;
        mark_track_start(start);
        if (r.queued_path) queued_path_ = std::move(r.queued_path);
        queued_number_ = r.queued_number;
        queued_rate_ = r.queued_rate;
        queued_replaygain_ = std::move(r.queued_replaygain);
        end_handled_ = false;
        position_offset_ = start;
        if (paused)
            clock_started_at_.reset();
        else
            clock_started_at_ = Clock::now();
    }

    // The current track begins to sound from `current_sink_` here, at track position `from`.
    void mark_track_start(double from) {
        sink_base_ = current_sink_ ? current_sink_->played_seconds() : 0.0;
        sink_from_ = from;
    }

    // How far the output has played the current track: past the clock only when the output
    // takes the sound faster than it can sound.
    double played_to() const { return sink_from_ + (current_sink_ ? current_sink_->played_seconds() - sink_base_ : 0.0); }

    void complete_fade() {
        if (!crossfade_.active()) return;
        drop_current();
        current_sink_ = crossfade_.finish();
        queued_number_ = 0;
        // The incoming sink began with the fade, at the track's start.
        sink_base_ = 0;
        sink_from_ = 0;
    }

    // Starts the radio thread; a thread that cannot start is reported like a failed play.
    bool spawn_radio(const std::string& url) {
        try {
            radio_sounding_ = std::make_shared<std::atomic<bool>>(false);
            c_.deps.spawn_radio(
                RadioStart{url, radio_generation_, radio_volume_, c_.eq, c_.events, wanted_device_, radio_sounding_});
            return true;
        } catch (const std::exception& e) {
            log::error("[Audio] radio stream could not start: {}", e.what());
            with_state([](PlayerState& s) { s.is_playing = false; });
            send(event::PlayFailed{url, e.what()});
            clock_started_at_.reset();
            radio_mode_ = false;
            end_handled_ = true;
            return false;
        }
    }

    // ---------------------------------------------------------------- iteration

    bool iterate() {
        auto now = Clock::now();
        const double L = crossfade_length();

        // The incoming track ran dry under its fade: the fade goes on for the outgoing one,
        // but the track's clock no longer counts what it played.
        if (crossfade_.active() && !incoming_dry_at_ && crossfade_.incoming_ran_out()) incoming_dry_at_ = position(now);

        // Crossfade ramp.
        if (crossfade_.active() && crossfade_.ramp(now, L, current_sink_.get())) complete_fade();

        follow_replaygain_settings();

        // Crossfade switched off while the next track was only remembered for a fade: it
        // goes into the sink now and follows without a gap. Left remembered, nothing would
        // start it, and the track before ran out into the end of playback.
        if (L == 0 && queued_path_ && !queued_number_ && !crossfade_.active() && current_sink_ && !radio_mode_ &&
            !end_handled_)
            append_queued(std::string(*queued_path_));

        // Gapless change: the appended next track has started, also when the one before ran
        // out just before it was appended (then the sink's length never fell).
        if (queued_number_ && queued_path_ && !crossfade_.active() && current_sink_ &&
            current_sink_->taken() >= queued_number_)
            gapless_change(now);

        // A station plays only while its sound comes: connecting or failed, the state says
        // not playing and the clock stands.
        if (radio_mode_ && radio_sounding_) {
            const bool sounding = radio_sounding_->load();
            if (sounding != clock_running()) {
                if (sounding) {
                    clock_started_at_ = now;
                } else {
                    position_offset_ = position(now);
                    clock_started_at_.reset();
                }
                with_state([&](PlayerState& s) { s.is_playing = sounding; });
            }
        }

        // Position clock.
        if (clock_running()) {
            last_activity_at_ = now;
            const double p = position(now);
            with_state([&](PlayerState& s) { s.position = p; });
            if (now - last_position_event_at_ >= std::chrono::milliseconds(250)) {
                send(event::Position{p});
                last_position_event_at_ = now;
            }
        }

        // Crossfade start. A next track already in the sink (queued while the length was 0)
        // follows gaplessly there: faded in from a sink of its own as well, it would sound a
        // second time from the outgoing sink once the playing file runs out.
        if (L > 0 && !crossfade_.active() && !radio_mode_ && queued_path_ && !queued_number_ && clock_running() &&
            duration_ > 0 && position(now) >= sounding_length() - std::min(L, longest_fade()))
            start_crossfade();

        // End of track.
        if (!radio_mode_ && !end_handled_ && !crossfade_.active() && current_sink_ && current_sink_->len() == 0)
            end_of_track(now);

        // Device check.
        c_.output_open->store(output_ && !output_->device_lost());
        if (output_ && recovery_.reopen_due(output_->device_lost(), now)) {
            log::error_line("[Audio] output device lost — reopening");
            complete_fade();
            on_refresh_device();
            recovery_.tried(Clock::now());
            return true;
        }
        // No output, and a track waits for one.
        if (!output_ && held_ && recovery_.retry_due(now)) {
            on_refresh_device();
            recovery_.tried(Clock::now());
            return true;
        }

        // Commands.
        if (auto command = c_.commands->receive_for(kPoll)) {
            // The player queues the track after next as soon as a fade announces the change;
            // with a fade length that only remembers the path, and the fade runs on. Volume,
            // balance, the device choice and a resume while playing (a media key's "play",
            // which changes nothing) leave it running too: a key pressed during a fade would
            // otherwise cut the outgoing track dead.
            const bool leaves_fade = std::holds_alternative<cmd::GetState>(*command) ||
                                     (std::holds_alternative<cmd::QueueNext>(*command) && L > 0) ||
                                     std::holds_alternative<cmd::SetVolume>(*command) ||
                                     std::holds_alternative<cmd::SetBalance>(*command) ||
                                     std::holds_alternative<cmd::SetDevice>(*command) ||
                                     (std::holds_alternative<cmd::Resume>(*command) && clock_running() &&
                                      !radio_mode_ && output_ && !output_->device_lost());
            if (crossfade_.active() && !leaves_fade) complete_fade();
            std::visit([this](auto& c) { handle(c); }, *command);
            return true;
        }
        if (c_.commands->closed()) return false;
        now = Clock::now();
        if (whole_secs(now - last_health_check_at_) >= 5) {
            last_health_check_at_ = now;
            health_check(now);
            notice_chosen_device_back();
        }
        return true;
    }

    // A ReplayGain choice made while a track plays is heard on it at once (switching it on
    // and hearing nothing until the next track reads as broken).
    void follow_replaygain_settings() {
        const auto settings = settings_copy();
        if (settings == followed_replaygain_) return;
        followed_replaygain_ = settings;
        apply_gains(settings);
    }

    // The playing tracks take their gains for the volume and `settings`: both sides of a
    // running fade, else the current track and the next one waiting in its sink, which
    // takes its gain at its first sample (the one worked out when it was queued would play
    // it as things were then).
    void apply_gains(const ReplayGainSettings& settings) {
        if (crossfade_.active()) {
            crossfade_.set_gains(track_gain(fading_replaygain_, settings), track_gain(current_replaygain_, settings));
            return;
        }
        if (!current_sink_) return;
        current_sink_->set_volume(track_gain(current_replaygain_, settings));
        if (queued_number_) current_sink_->set_queued_gain(queued_number_, track_gain(queued_replaygain_, settings));
    }

    // The last word on the track that hands over to the next one: where it stood as it did.
    // Its last position of the four a second came up to a quarter second before, and the
    // windows count what sounded of it from there: a fade that seemed to leave more of it
    // than any fade lasts was taken for no fade at all, and its tail went uncounted.
    void tell_where_it_stood(Clock::time_point at) {
        if (clock_running()) send(event::Position{position(at)});
    }

    void gapless_change(Clock::time_point now) {
        const std::string path = *queued_path_;
        queued_path_.reset();
        queued_number_ = 0;
        incoming_dry_at_.reset();
        c_.eq->retune(static_cast<float>(queued_rate_));
        // The gain it was lined up with, read as its file was opened: read again now, a file
        // deleted or out of reach since would jump to the fallback level as it begins.
        current_replaygain_ = std::exchange(queued_replaygain_, std::nullopt);
        current_sink_->set_volume(track_gain(current_replaygain_, settings_copy()));
        const TrackMetadata m = next_track_record(path);
        duration_ = m.duration.value_or(0);
        decoded_length_ = std::exchange(queued_decoded_length_, 0.0);
        current_path_ = path;
        tell_where_it_stood(now);
        // Paused since the mixer took it (a pause just before the change was seen): it waits
        // at its start, its clock standing until the resume.
        if (clock_running()) clock_started_at_ = now;
        mark_track_start(0);
        with_state([&](PlayerState& s) {
            s.current_track = m;
            s.duration = duration_;
            s.position = 0;
        });
        send(event::GaplessTrackChanged{m});
        send(event::Position{0.0});
        last_position_event_at_ = now;
        position_offset_ = 0;
    }

    // The record of the queued track that starts now. Its tags were read when it was queued;
    // a read that fails now (the file moved away meanwhile, a paired device out of reach)
    // still names the file that plays, with the length known then. Left on the track before,
    // the windows showed it with its clock running past its end, its play took in the new
    // track's, and the list played the new track again once it ended.
    TrackMetadata next_track_record(const std::string& path) {
        auto md = c_.deps.reader.metadata(path);
        if (md) return std::move(md).value();
        log::error("[Audio] tags of the next track could not be read: {}", md.error());
        TrackMetadata m;
        m.path = path;
        if (queued_duration_ > 0) m.duration = queued_duration_;
        return m;
    }

    // A fade is never longer than half of either track: a track shorter than the set length
    // would otherwise fade out from its first second, and one fading in for longer than it
    // lasts would end still faint and leave silence until the fade is over.
    double longest_fade() const noexcept {
        double longest = sounding_length() / 2;
        if (queued_duration_ > 0) longest = std::min(longest, queued_duration_ / 2);
        return longest;
    }

    // The length the playing track fades out from: the one its tags state, unless its decoder
    // holds the file for more than a second longer (two files joined into one, a variable
    // rate without its length frame); faded at the stated end, most of it went unheard.
    double sounding_length() const noexcept {
        return duration_ > 0 && decoded_length_ > duration_ + 1 ? decoded_length_ : duration_;
    }

    void start_crossfade() {
        const auto settings = settings_copy();
        const float g_out = track_gain(current_replaygain_, settings);
        const std::string next = *queued_path_;
        auto new_rg = replaygain_of(next);
        const float g_in = track_gain(new_rg, settings);
        std::shared_ptr<Sink> sink;
        double incoming_length = 0;
        if (!output_) return;
        // Its tags before its sink: the sink sounds from the moment it is built, and a slow
        // read (a paired device far away) between the two let its start go by unheard.
        const TrackMetadata m = next_track_record(next);
        try {
            // Silent from its first sample: the output may take the sink's sound as soon as it
            // is queued, before the fade below has turned it down.
            sink = build_track_source(next, *output_, stages(), 0.0f, std::nullopt, &incoming_length, false,
                                      cut_off_check(next, m.duration.value_or(0)));
        } catch (const std::exception& e) {
            // The track plays out and ends as any other; the answer to its end tries the next
            // file again. Kept queued, the file would be tried again at every step until then.
            log::error("[Audio] Crossfade decode failed, using normal advance: {}", e.what());
            queued_path_.reset();
            return;
        }
        // The fade and the next track's clock begin as its sound does, after the reads and
        // the opening of its file, which can take a while.
        const auto now = Clock::now();
        // A fade begun late (a seek or a resume into its last seconds, the next track queued
        // then) lasts only what is left of the playing track: at full length the track ran out
        // still loud and the next one crept in from near silence for the rest of it.
        const double left = std::max(0.0, sounding_length() - position(now));
        crossfade_.begin(std::move(sink), now, g_out, g_in, std::min(longest_fade(), left));
        tell_where_it_stood(now);
        incoming_dry_at_.reset();
        duration_ = m.duration.value_or(0);
        decoded_length_ = incoming_length;
        with_state([&](PlayerState& s) {
            s.current_track = m;
            s.duration = duration_;
            s.position = 0;
        });
        send(event::GaplessTrackChanged{m});
        current_path_ = next;
        fading_replaygain_ = std::exchange(current_replaygain_, std::move(new_rg));
        clock_started_at_ = now;
        queued_path_.reset();
        send(event::Position{0.0});
        last_position_event_at_ = now;
        position_offset_ = 0;
        end_handled_ = false;
    }

    void end_of_track(Clock::time_point now) {
        const double p = position(now);
        const double d = state_duration();
        switch (recovery_.judge_end(now, clock_running(), p, d, played_to())) {
        case DeviceRecovery::EarlyEnd::NotEarly: break;
        case DeviceRecovery::EarlyEnd::Retry: return;
        case DeviceRecovery::EarlyEnd::GiveUp:
            log::error_line("[Audio] output keeps failing after a device change — pausing");
            with_state([&](PlayerState& s) {
                s.is_playing = false;
                s.position = p;
            });
            send(event::Paused{p});
            clock_started_at_.reset();
            position_offset_ = p;
            return;
        }
        if (!clock_running()) return;
        // The track's own played time: its position, however often the clock restarted
        // (a seek or resume near the end is not a short track).
        const double played = incoming_dry_at_ ? std::min(p, *incoming_dry_at_) : p;
        // The reads ended well before the track's end because its disk or share went away:
        // no end of the track, which would count as heard through and go on as after one,
        // but a failure that names the file, where it stopped.
        const bool cut_off = played >= 0.5 && current_path_ && cut_off_by_its_file(*current_path_, p, d);
        // Its reading failed while the file is still there (a stick that stops answering, a
        // device or server gone quiet mid-transfer): no end either, but the reader's cause.
        const std::optional<std::string> fault =
            played >= 0.5 && !cut_off && current_path_ ? current_sink_->fault() : std::nullopt;
        with_state([&](PlayerState& s) {
            s.is_playing = false;
            s.position = cut_off || fault ? p : s.duration;
        });
        if (cut_off) {
            log::error("[Audio] track cut off at {} — its file is out of reach: {}", played_text(played),
                       *current_path_);
            send(event::PlayFailed{*current_path_, "Datei nicht gefunden: " + *current_path_});
        } else if (fault) {
            log::error("[Audio] track cut off at {} — reading failed: {}: {}", played_text(played), *fault,
                       *current_path_);
            send(event::PlayFailed{*current_path_, "Lesen mitten im Titel abgebrochen: " + *fault});
        } else if (played >= 0.5 || (d > 0 && played >= d / 2)) {
            // A track shorter than the half second (a click, a jingle) that sounded for as
            // long as it says it lasts is heard through; only a file that gave far less
            // than its length, or nothing at all, is a damaged one.
            send(event::TrackEnded{});
        } else {
            const std::string path = current_path_.value_or("(unknown)");
            log::error("[Audio] track ended after only {} — treating as decode failure: {}", played_text(played), path);
            const auto ms = clamped_count(played * 1000.0);
            send(event::PlayFailed{
                path, fmt::format("Track produced no audible audio (only {} ms played) — file likely empty or corrupt",
                                  ms)});
        }
        end_handled_ = true;
        clock_started_at_.reset();
    }

    void health_check(Clock::time_point now) {
        if (radio_mode_ || end_handled_ || crossfade_.active() || !current_sink_ || current_sink_->len() != 0 ||
            !clock_running() || !current_path_)
            return;
        const double d = state_duration();
        const double p = position(now);
        if (!(d > 0 && d - 1 > p)) return;
        try {
            reopen_output();
        } catch (const std::exception&) {
            return;
        }
        current_replaygain_ = replaygain_of(*current_path_);
        auto queued = take_appended_queued();
        try {
            install(start_track(*current_path_, p, false, queued), p, false);
        } catch (const std::exception& e) {
            log::error("[Audio] health-check rebuild failed: {}", e.what());
        }
    }

    // ----------------------------------------------------------------- commands

    void handle(cmd::Play& c) {
        radio_generation_->fetch_add(1);
        drop_current();
        auto now = Clock::now();
        clock_started_at_ = now;
        queued_path_.reset();
        held_ = false;
        if (c.track) {
            duration_ = c.track->duration.value_or(0);
            with_state([&](PlayerState& s) {
                s.current_track = *c.track;
                s.duration = duration_;
                s.position = 0;
            });
        } else {
            duration_ = state_duration();
        }
        // A default standing in for a chosen device that was missing is left as soon as the
        // device is back: the headphones plugged in again take the next track. While it
        // stays away, the default plays on as it is.
        const bool chosen_back = on_stand_in_ && wanted_device_ == opened_device_ &&
                                 output_device_listed(*c_.deps.backend, wanted_device_);
        if (wanted_device_ != opened_device_ || chosen_back) {
            try {
                bool stand_in = false;
                output_ = open_output_device(*c_.deps.backend, wanted_device_, &stand_in);
                opened_device_ = wanted_device_;
                on_stand_in_ = stand_in;
                chosen_back_ = false;
            } catch (const std::exception& e) {
                log::error("[Audio] Device switch failed, keeping current: {}", e.what());
            }
        }
        if (output_ && whole_secs(now - last_activity_at_) >= 30) {
            log::error_line("[Audio] Idle >30s, refreshing audio device proactively");
            try {
                reopen_output();
            } catch (const std::exception&) {
            }
        }
        last_activity_at_ = now;
        current_replaygain_ = replaygain_of(c.path);
        position_offset_ = 0;
        decoded_length_ = 0;
        radio_mode_ = false;
        if (!ensure_output()) {
            current_path_ = c.path;
            answer(c.verdict, hold_for_output(c.path));
            return;
        }
        auto installed = [&](std::shared_ptr<Sink> sink) {
            current_sink_ = std::move(sink);
            mark_track_start(0);
            current_path_ = c.path;
            end_handled_ = false;
            incoming_dry_at_.reset();
            queued_number_ = 0;
            with_state([](PlayerState& s) { s.is_playing = true; });
        };
        auto failed = [&](const std::string& message) {
            current_path_ = c.path;
            with_state([](PlayerState& s) { s.is_playing = false; });
            send(event::PlayFailed{c.path, message});
            end_handled_ = true;
            clock_started_at_.reset();
        };
        try {
            installed(build_track_source(c.path, *output_, stages(), track_gain(current_replaygain_, settings_copy()),
                                         std::nullopt, &decoded_length_, false, cut_off_check(c.path, duration_)));
        } catch (const std::exception& e1) {
            log::error("[Audio] Play error, refreshing device: {}", e1.what());
            bool reopened = true;
            try {
                reopen_output();
            } catch (const std::exception&) {
                reopened = false;
            }
            if (!reopened) {
                failed(fmt::format(kNoOutput, e1.what()));
            } else {
                current_replaygain_ = replaygain_of(c.path);
                try {
                    installed(build_track_source(c.path, *output_, stages(),
                                                 track_gain(current_replaygain_, settings_copy()), std::nullopt,
                                                 &decoded_length_, false, cut_off_check(c.path, duration_)));
                } catch (const std::exception& e2) {
                    log::error("[Audio] Retry failed: {}", e2.what());
                    failed(e2.what());
                }
            }
        }
        position_offset_ = 0;
        radio_mode_ = false;
        answer(c.verdict, std::nullopt);
    }

    void handle(cmd::PlayRadio& c) {
        held_ = false;
        drop_current();
        queued_path_.reset();
        clock_started_at_.reset();  // started once the station's sound comes
        with_state([](PlayerState& s) {
            s.position = 0;
            s.is_playing = false;
        });
        radio_volume_->store(volume_);
        radio_generation_->fetch_add(1);
        current_path_ = c.url;
        position_offset_ = 0;
        queued_number_ = 0;
        if (!spawn_radio(c.url)) return;
        end_handled_ = true;
        radio_mode_ = true;
    }

    void handle(cmd::QueueNext& c) {
        // Another next track than the one lined up (the player's queue changed since) takes
        // its place while that one has not begun: kept, it sounded until the player cut it
        // off for the right one, and a fade lost the end of the playing track with it.
        if (queued_path_ && *queued_path_ != c.path) let_go_of_queued();
        if (c.path.empty()) return;  // only the letting go
        if (queued_path_) {
            log::error("[Audio] QueueNext(Some(\"{}\")) ignored — already have queued: Some(\"{}\")", c.path,
                       *queued_path_);
            return;
        }
        // The track ran out before this came: the answer to its end starts what follows,
        // and a file appended now would sound while the player says it stopped. (A track
        // held for an output has not ended.)
        if (end_handled_ && !held_) {
            log::error("[Audio] QueueNext({}) ignored — the track has ended", c.path);
            return;
        }
        if (device_change_pending()) {
            log::error("[Audio] QueueNext({}) ignored — the next track starts on the chosen device", c.path);
            return;
        }
        if (crossfade_.active() || crossfade_length() > 0) {
            queued_path_ = c.path;
            queued_duration_ = c.duration;
            return;
        }
        if (!current_sink_) return;
        queued_duration_ = c.duration;
        append_queued(c.path);
    }

    // Puts `path` into the playing sink, to follow the current track without a gap; its
    // length is `queued_duration_`.
    void append_queued(const std::string& path) {
        auto opened = open_audio_source(path);
        if (!opened) {
            log::error("[Audio] QueueNext({}) failed: {}", path, opened.error());
            queued_path_.reset();
            return;
        }
        auto src = decoder_stage(std::move(opened).value());
        queued_decoded_length_ = decoded_seconds(*src);
        queued_rate_ = static_cast<std::uint32_t>(source_rate(*src));
        queued_replaygain_ = replaygain_of(path);
        const float gain = track_gain(queued_replaygain_, settings_copy());
        queued_number_ = current_sink_->append(wrap_track_source(std::move(src), 0, stages()), gain,
                                               cut_off_check(path, queued_duration_));
        queued_path_ = path;
    }

    void handle(cmd::Resume& c) {
        auto now = Clock::now();
        bool fresh_output = false;
        if (!radio_mode_ && current_path_ && !(output_ && !output_->device_lost())) {
            if (!ensure_output()) {
                answer(c.verdict, hold_for_output(*current_path_));
                return;
            }
            fresh_output = true;
            recovery_.reopened(now);
            drop_current();  // it played into the output that has gone
        }
        held_ = false;
        resume(now, fresh_output);
        answer(c.verdict, std::nullopt);
    }

    void resume(Clock::time_point now, bool fresh_output) {
        if (radio_mode_) {
            if (!current_path_) return;
            // A resume while the station sounds (a second click, a media key) is no new
            // start: a new connection cut the station off until it answered again, and its
            // clock went back to where it last paused.
            if (radio_sounding_ && radio_sounding_->load()) {
                last_activity_at_ = now;
                return;
            }
            radio_generation_->fetch_add(1);
            if (!spawn_radio(*current_path_)) return;
            clock_started_at_ = now;
            last_activity_at_ = now;
            return;
        }
        if (crossfade_.active()) {
            // Only a resume while playing reaches a running fade: both tracks sound on.
            last_activity_at_ = now;
            return;
        }
        if (whole_secs(now - last_activity_at_) >= 30) {
            log::error_line("[Audio] Idle >30s on resume, refreshing audio device");
        } else if (current_sink_ && current_sink_->len() >= 1) {
            current_sink_->play();
            // A resume while it plays (a second click, a media key) is no new start: the
            // clock goes on counting from where it started.
            if (!clock_started_at_) clock_started_at_ = now;
            last_activity_at_ = now;
            end_handled_ = false;
            radio_mode_ = false;
            return;
        }
        if (!current_path_) {
            with_state([](PlayerState& s) { s.is_playing = false; });
            radio_mode_ = false;
            return;
        }
        if (!fresh_output) {
            try {
                reopen_output();
                recovery_.reopened(Clock::now());
            } catch (const std::exception&) {
            }
        }
        current_replaygain_ = replaygain_of(*current_path_);
        auto queued = take_appended_queued();
        try {
            install(start_track(*current_path_, position_offset_, false, queued), position_offset_, false);
            with_state([](PlayerState& s) { s.is_playing = true; });
            last_activity_at_ = Clock::now();
        } catch (const std::exception& e) {
            log::error("[Audio] Resume decode failed: {}", e.what());
            with_state([](PlayerState& s) { s.is_playing = false; });
            send(event::PlayFailed{*current_path_, e.what()});
            clock_started_at_.reset();
            queued_number_ = 0;
        }
        radio_mode_ = false;
    }

    void handle(cmd::Pause&) {
        radio_generation_->fetch_add(1);
        held_ = false;
        // The engine may have started a held track since the controller wrote the state.
        with_state([](PlayerState& s) { s.is_playing = false; });
        radio_sounding_.reset();  // the paused station's thread ends; nothing to follow
        if (current_sink_) current_sink_->pause();
        if (clock_started_at_) {
            position_offset_ += secs(Clock::now() - *clock_started_at_);
            clock_started_at_.reset();
        }
    }

    void handle(cmd::Stop&) {
        radio_generation_->fetch_add(1);
        held_ = false;
        drop_current();
        queued_path_.reset();
        current_path_.reset();
        duration_ = 0;
        // All of it, as the controller did: a track change announced since would stay.
        with_state([](PlayerState& s) {
            s.is_playing = false;
            s.position = 0;
            s.duration = 0;
            s.current_track.reset();
        });
        radio_mode_ = false;
        end_handled_ = true;
        clock_started_at_.reset();
        position_offset_ = 0;
        queued_number_ = 0;
    }

    void handle(cmd::SetVolume& c) {
        volume_ = std::isnan(c.volume) ? 0.0f : std::clamp(c.volume, 0.0f, 2.0f);
        radio_volume_->store(volume_);
        apply_gains(settings_copy());
    }

    void handle(cmd::SetBalance& c) {
        balance_->store(std::isnan(c.balance) ? 0.0f : std::clamp(c.balance, -1.0f, 1.0f));
    }

    void handle(cmd::Seek& c) {
        if (radio_mode_) {
            // A station has no place to seek to: its address opened as a file would sound a
            // second time over the station, and the station's clock would jump to the seek.
            // The position the controller wrote for the seek goes back to the station's.
            const double at = position(Clock::now());
            with_state([&](PlayerState& s) { s.position = at; });
            return;
        }
        const double p = std::isfinite(c.position) && c.position > 0 ? c.position : 0.0;
        if (!output_) {
            // Nothing to seek in: a held track starts there once an output opens.
            with_state([&](PlayerState& s) { s.position = p; });
            position_offset_ = p;
            return;
        }
        if (!(queued_path_ && p < 0.5) && current_sink_) {
            try {
                current_sink_->try_seek(p);
                mark_track_start(p);
                if (clock_started_at_) clock_started_at_ = Clock::now();
                with_state([&](PlayerState& s) { s.position = p; });
                position_offset_ = p;
                return;
            } catch (const std::exception&) {
                // rebuilt below
            }
        }
        if (!current_path_) return;
        const bool paused = !clock_running();
        drop_current();
        auto queued = take_appended_queued();
        current_replaygain_ = replaygain_of(*current_path_);
        try {
            install(start_track(*current_path_, p, paused, queued), p, paused);
            with_state([&](PlayerState& s) { s.position = p; });
            position_offset_ = p;
        } catch (const std::exception& e) {
            log::error("[Audio] Seek error: {}", e.what());
            keep_queued_without_sink(std::move(queued));
            // The track stays where the seek put it, for a resume to try again. Playing, it
            // is over: with no sink left nothing ends it, and the clock ran on in silence
            // past its length while the player said it played and the list never moved on.
            position_offset_ = p;
            if (!paused) {
                with_state([](PlayerState& s) { s.is_playing = false; });
                send(event::PlayFailed{*current_path_, e.what()});
                clock_started_at_.reset();
            }
        }
    }

    void handle(cmd::GetState& c) {
        std::lock_guard lock(c_.state->mutex);
        if (c.reply) c.reply->send(c_.state->state);
    }

    void handle(cmd::RefreshDevice&) { on_refresh_device(); }

    // A device chosen since the playing track began is opened by the next play of its own
    // (Play); a next track appended to this sink, or faded into on this output, would keep
    // the old device for as long as the tracks follow one another. One lined up and not
    // begun is let go: the player then starts it when this one ends.
    bool device_change_pending() const { return wanted_device_ != opened_device_ || chosen_back_; }

    // The chosen device that a stand-in plays for, plugged in again while the tracks follow
    // one another, takes the next one: the one lined up on the stand-in is let go, and the
    // player's start of it opens the device. Left there, a whole album or playlist played on
    // the stand-in, each track appended to the one before.
    void notice_chosen_device_back() {
        if (!on_stand_in_ || chosen_back_ || !queued_path_ || crossfade_.active() || radio_mode_ ||
            wanted_device_ != opened_device_ || !output_device_listed(*c_.deps.backend, wanted_device_))
            return;
        chosen_back_ = true;
        let_go_of_queued();
    }

    void handle(cmd::SetDevice& c) {
        wanted_device_ = c.name;
        if (!device_change_pending() || !queued_path_ || crossfade_.active()) return;
        let_go_of_queued();
    }

    // Also the retry while a track is held for want of an output: then the track starts
    // playing once the output opens.
    void on_refresh_device() {
        const double at = position(Clock::now());
        const auto path = current_path_;
        auto queued = take_appended_queued();
        drop_current();
        const bool was_running = clock_running();
        const bool wanted_playing = (was_running || held_) && !radio_mode_;
        std::optional<std::string> error;
        try {
            reopen_output();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) {
            if (was_running && !radio_mode_) {
                log::error("[Audio] {}", *error);
                with_state([&](PlayerState& s) {
                    s.is_playing = false;
                    s.position = at;
                });
                send(event::Paused{at});
            }
            // Nothing can sound on the old output either: it goes, and a track that was
            // playing waits for the next one.
            set_output(nullptr);
            output_error_ = *error;
            held_ = wanted_playing && path.has_value();
            clock_started_at_.reset();
            keep_queued_without_sink(std::move(queued));
            position_offset_ = at;
            return;
        }
        const bool was_held = held_;
        held_ = false;
        if (was_held) log::error("[Audio] output open again — resuming at {}s", at);
        bool rebuild = false, paused = false;
        if (!radio_mode_) {
            if (wanted_playing) {
                rebuild = true;
            } else if (at > 0 && !end_handled_) {
                rebuild = true;
                paused = true;
            }
        }
        if (!path || !rebuild) {
            clock_started_at_.reset();
            keep_queued_without_sink(std::move(queued));
            position_offset_ = at;
            return;
        }
        current_replaygain_ = replaygain_of(*path);
        try {
            install(start_track(*path, at, paused, queued), at, paused);
            if (!paused) with_state([&](PlayerState& s) {
                s.is_playing = true;
                s.position = at;
            });
        } catch (const std::exception& e) {
            log::error("[Audio] Refresh decode failed: {}", e.what());
            with_state([](PlayerState& s) { s.is_playing = false; });
            send(event::PlayFailed{*path, e.what()});
            clock_started_at_.reset();
        }
        position_offset_ = at;
    }

    // -------------------------------------------------------------------- state

    EngineContext c_;
    std::unique_ptr<AudioOutput> output_;  // none while no output can be opened
    std::string output_error_;             // why the last opening failed
    bool held_ = false;                    // a track waits for an output to play on
    std::optional<std::string> opened_device_, wanted_device_;
    bool on_stand_in_ = false;  // opened_device_ was not found: the default plays instead
    bool chosen_back_ = false;  // and it is listed again: the next track is to start there
    std::shared_ptr<Sink> current_sink_;
    // The played seconds of current_sink_ when the current track began to sound from it,
    // and the track's position then (a start offset, a seek).
    double sink_base_ = 0, sink_from_ = 0;
    Crossfade crossfade_;
    DeviceRecovery recovery_;
    std::optional<std::string> current_path_, queued_path_;
    double queued_duration_ = 0;  // of queued_path_, from its metadata; 0: not known
    double queued_decoded_length_ = 0;  // of the one in current_sink_, from its decoder; 0: not known
    double decoded_length_ = 0;         // of the playing track, from its decoder; 0: not known
    // The position at which a track that came in by a fade had run dry before the fade was
    // over; none while it still sounds.
    std::optional<double> incoming_dry_at_;
    std::uint32_t queued_rate_ = 0;
    std::uint64_t queued_number_ = 0;  // the queued track's number in current_sink_; 0: not in it
    std::optional<ReplayGainInfo> queued_replaygain_;  // of the track queued in current_sink_
    std::optional<ReplayGainInfo> current_replaygain_;
    std::optional<ReplayGainInfo> fading_replaygain_;  // of the track a running fade leaves
    ReplayGainSettings followed_replaygain_;  // the settings the playing gains last followed
    double duration_ = 0;
    std::optional<Clock::time_point> clock_started_at_;
    double position_offset_ = 0;
    Clock::time_point last_position_event_at_, last_activity_at_, last_health_check_at_;
    bool end_handled_ = false, radio_mode_ = false;
    float volume_ = 1.0f;
    std::shared_ptr<BalanceCell> balance_;
    std::shared_ptr<std::atomic<float>> radio_volume_;
    std::shared_ptr<std::atomic<std::uint64_t>> radio_generation_;
    std::shared_ptr<std::atomic<bool>> radio_sounding_;
};

}  // namespace

void audio_engine_main(EngineContext ctx) noexcept {
    set_thread_name("audio-engine");
    auto commands = ctx.commands;
    try {
        Engine(std::move(ctx)).run();
    } catch (const std::exception& e) {
        report_panic(fmt::format("audio engine: {}", e.what()));
    }
    // Nothing takes commands any more: the controller's operations are refused at once,
    // not left waiting for an answer (and then taken as done).
    commands->close();
}

}  // namespace mavelin::audio
