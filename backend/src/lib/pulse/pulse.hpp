#pragma once
// A thin RAII layer over the PulseAudio client API (threaded main loop, context, playback
// stream, sink listing). Nothing here knows about players: errors carry PulseAudio's own
// message. Blocking calls must not be made from the main loop's thread or while holding
// its lock; the stream's callbacks run on the main loop's thread with the lock held. No
// blocking call waits more than 5 s for one answer of the server: then it fails with
// PulseAudio's "Timeout".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace mavelin::pulse {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// PulseAudio's text for an error code.
std::string error_text(int code);

class MainLoop {
public:
    // Starts the loop's thread (named `thread_name`). Throws Error.
    explicit MainLoop(const char* thread_name = "mavelin-pulse");
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    pa_threaded_mainloop* get() const noexcept { return loop_; }
    void lock() noexcept;
    void unlock() noexcept;
    void wait() noexcept;    // lock held
    void signal() noexcept;  // from callbacks

    class Guard {
    public:
        explicit Guard(MainLoop& l) : l_(l) { l_.lock(); }
        ~Guard() { l_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        MainLoop& l_;
    };

private:
    pa_threaded_mainloop* loop_ = nullptr;
};

struct SinkInfo {
    std::uint32_t index = 0;
    std::string name;         // the server's key
    std::string description;  // the display name
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::string channel_map;  // its channels' positions in PulseAudio's syntax ("front-left,front-right")
};

class Context {
public:
    // Connects to the default server and waits until ready (or up to 5 s). No server that
    // answers is a failure with PulseAudio's text, not an exception: where none runs, every
    // start of the program meets it.
    static Result<std::unique_ptr<Context>> connect(MainLoop& loop, std::string_view app_name);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    pa_context* get() const noexcept { return ctx_; }
    MainLoop& loop() const noexcept { return loop_; }
    // The text of the context's last error.
    std::string last_error() const;

    std::vector<SinkInfo> sinks();
    std::string default_sink_name();
    SinkInfo sink(const std::string& name);  // Throws Error when there is none.

    // Called on the loop's thread when a sink disappears or the connection fails.
    void on_sink_removed(std::function<void(std::uint32_t index)> f);
    void on_failure(std::function<void(std::string)> f);

private:
    explicit Context(MainLoop& loop) noexcept : loop_(loop) {}
    static void state_cb(pa_context* c, void* self) noexcept;
    static void event_cb(pa_context* c, int type, std::uint32_t idx, void* self) noexcept;
    MainLoop& loop_;
    pa_context* ctx_ = nullptr;
    std::function<void(std::uint32_t)> sink_removed_;
    std::function<void(std::string)> failure_;
};

class PlaybackStream {
public:
    using Fill = std::function<void(float* data, std::size_t samples)>;
    using Failed = std::function<void(std::string)>;

    // 32-bit float interleaved at `rate` and `channels`, on sink `device` (empty = the
    // server's default, which may move the stream; a named sink is kept, so its removal
    // fails the stream). `channel_map` names each channel's position in PulseAudio's
    // syntax ("front-left,front-right,lfe"); the server places the channels by those
    // names. `fill` must write every sample it is given. Throws Error, also for a map that
    // does not parse or does not have `channels` entries.
    PlaybackStream(Context& ctx, std::string_view name, std::uint32_t rate, std::uint8_t channels,
                   std::string_view channel_map, const std::string& device, std::uint32_t latency_ms, Fill fill,
                   Failed failed);
    ~PlaybackStream();
    PlaybackStream(const PlaybackStream&) = delete;
    PlaybackStream& operator=(const PlaybackStream&) = delete;

    std::uint32_t sink_index() const;
    // Called on the loop's thread with the new sink's index when the server moves the
    // stream to another sink (the default changed, or its sink went away).
    void on_moved(std::function<void(std::uint32_t sink_index)> f);

private:
    static void state_cb(pa_stream* s, void* self) noexcept;
    static void write_cb(pa_stream* s, std::size_t bytes, void* self) noexcept;
    static void moved_cb(pa_stream* s, void* self) noexcept;
    Context& ctx_;
    pa_stream* stream_ = nullptr;
    std::uint8_t channels_;
    Fill fill_;
    Failed failed_;
    std::function<void(std::uint32_t)> moved_;
    bool reported_ = false;
};

}  // namespace mavelin::pulse
