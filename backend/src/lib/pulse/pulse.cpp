/*
 * Plays float audio and queries sinks through PulseAudio's threaded main loop. Blocking calls take
 * the loop's lock, start a request and sleep in wait, which gives up the lock meanwhile; callbacks
 * on the loop's thread record the outcome and signal. The sleeper then checks the state again, so
 * a wake-up meant for something else does no harm, and an AnswerDeadline wakes it when no answer
 * comes. A MainLoop must outlive its Context, and a Context its PlaybackStreams, since each keeps
 * a plain reference to the one below.
 */
#include "lib/pulse/pulse.hpp"


#include <pulse/pulseaudio.h>

namespace mavelin::pulse {

std::string error_text(int code) {
    const char* t = pa_strerror(code);
    return t ? t : "unknown error";
}

MainLoop::MainLoop(const char* thread_name) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw Error("cannot create main loop");
    pa_threaded_mainloop_set_name(loop_, thread_name);
    // The destructor does not run after a throw here, so the loop is freed by hand.
    if (int r = pa_threaded_mainloop_start(loop_); r < 0) {
        pa_threaded_mainloop_free(loop_);
        throw Error(error_text(r));
    }
}

MainLoop::~MainLoop() {
    // Stopping joins the loop's thread, so the lock must not be held here: the thread may need it
    // to finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void MainLoop::lock() noexcept { pa_threaded_mainloop_lock(loop_); }
void MainLoop::unlock() noexcept { pa_threaded_mainloop_unlock(loop_); }
// Gives up the lock while asleep and holds it again on return. Callers test their condition in a
// loop around it.
void MainLoop::wait() noexcept { pa_threaded_mainloop_wait(loop_); }
void MainLoop::signal() noexcept { pa_threaded_mainloop_signal(loop_, 0); }

namespace {
// How long any one answer of the server is waited for.
constexpr pa_usec_t kAnswerWait = 5 * PA_USEC_PER_SEC;

// Wakes the loop's waiter once `kAnswerWait` has passed. The loop's wait has no time-out of
// its own, and a server that takes the connection but answers nothing (hung, or its socket
// held for a service that does not come up) would keep the caller waiting for ever. Made and
// read with the loop's lock held.
class AnswerDeadline {
public:
    AnswerDeadline(MainLoop& loop, pa_context* ctx) : loop_(loop) {
        // The timer keeps a pointer to this object, so the object must stay where it is; copying
        // is deleted for that reason.
        ev_ = pa_context_rttime_new(ctx, pa_rtclock_now() + kAnswerWait, &AnswerDeadline::fire, this);
    }
    ~AnswerDeadline() {
        // Both users and await declare the deadline after their Guard, so it is destroyed first
        // and the timer is removed with the lock still held.
        if (ev_) pa_threaded_mainloop_get_api(loop_.get())->time_free(ev_);
    }
    AnswerDeadline(const AnswerDeadline&) = delete;
    AnswerDeadline& operator=(const AnswerDeadline&) = delete;

    bool passed() const noexcept { return passed_; }

private:
    static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) noexcept {
        auto* self = static_cast<AnswerDeadline*>(p);
        // A plain bool is enough, because the callback runs with the loop's lock held, as the
        // readers do.
        self->passed_ = true;
        self->loop_.signal();
    }
    MainLoop& loop_;
    pa_time_event* ev_ = nullptr;
    bool passed_ = false;
};

// Runs `start` under the lock and waits for the operation it returns to finish.
template <class Start>
void await(MainLoop& loop, pa_context* ctx, Start start) {
    // The lock is taken before the request starts, so its callback cannot run and signal before
    // the caller is waiting.
    MainLoop::Guard g(loop);
    pa_operation* op = start();
    if (!op) throw Error(error_text(pa_context_errno(ctx)));
    AnswerDeadline deadline(loop, ctx);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !deadline.passed()) loop.wait();
    // Still running after the loop means that the deadline ended it.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(op);  // its callback would write into the caller's gone query
        pa_operation_unref(op);
        throw Error(error_text(PA_ERR_TIMEOUT));
    }
    pa_operation_unref(op);
}
}  // namespace

Result<std::unique_ptr<Context>> Context::connect(MainLoop& loop, std::string_view app_name) {
    // Declared before the guard, so a failed return unlocks before the object is destroyed. Until
    // the context is ready ctx_ stays null, the destructor does nothing, and the failure paths
    // here release the context themselves.
    std::unique_ptr<Context> c(new Context(loop));
    MainLoop::Guard g(loop);
    pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop.get()), std::string(app_name).c_str());
    if (!ctx) return fail("cannot create context");
    pa_context_set_state_callback(ctx, &Context::state_cb, c.get());
    // A null server name selects the default one, and NOAUTOSPAWN makes a missing server an error
    // instead of starting one.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::string e = error_text(pa_context_errno(ctx));
        pa_context_unref(ctx);
        return fail(std::move(e));
    }
    {
        AnswerDeadline deadline(loop, ctx);
        for (;;) {
            auto st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st) || deadline.passed()) {
                // A state that is still good can only have got here through the deadline. The text
                // is taken before disconnecting, while the context's error is still the one that
                // matters.
                std::string e = error_text(PA_CONTEXT_IS_GOOD(st) ? PA_ERR_TIMEOUT : pa_context_errno(ctx));
                // Disconnecting changes the state, which would otherwise call back into an object
                // about to be destroyed.
                pa_context_set_state_callback(ctx, nullptr, nullptr);
                pa_context_disconnect(ctx);
                pa_context_unref(ctx);
                return fail(std::move(e));
            }
            loop.wait();
        }
    }
    // From here on the context is the object's, which releases it.
    c->ctx_ = ctx;
    // The lambda turns the event type into an int, so the header can declare event_cb without
    // PulseAudio's own headers.
    pa_context_set_subscribe_callback(
        ctx, [](pa_context* pc, pa_subscription_event_type_t t, uint32_t idx, void* self) {
            event_cb(pc, static_cast<int>(t), idx, self);
        },
        c.get());
    // Dropping the reference does not cancel the subscription; nobody waits for its result.
    if (pa_operation* op = pa_context_subscribe(ctx, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
        pa_operation_unref(op);
    return c;
}

Context::~Context() {
    if (!ctx_) return;
    MainLoop::Guard g(loop_);
    // Cleared before disconnecting, so a deliberate close does not reach failure_ as a lost
    // connection.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
}

std::string Context::last_error() const { return error_text(pa_context_errno(ctx_)); }

void Context::state_cb(pa_context* c, void* p) noexcept {
    auto* self = static_cast<Context*>(p);
    auto st = pa_context_get_state(c);
    // failure_ can only be set once connect has returned the object, so failures while connecting
    // are reported through connect's result alone.
    if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && self->failure_)
        self->failure_(error_text(pa_context_errno(c)));
    self->loop_.signal();
}

void Context::event_cb(pa_context*, int type, std::uint32_t idx, void* p) noexcept {
    auto* self = static_cast<Context*>(p);
    const auto t = static_cast<unsigned>(type);
    // The type packs two fields into one number. A removed sink is 0x20: facility 0x20 & 0x0F = 0
    // (sink), kind 0x20 & 0x30 = 0x20 (remove). A removed source is 0x21 and fails the first test.
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
        (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE && self->sink_removed_)
        self->sink_removed_(idx);
}

void Context::on_sink_removed(std::function<void(std::uint32_t)> f) {
    // The loop's thread reads these functions under the lock, so replacing one needs it too.
    MainLoop::Guard g(loop_);
    sink_removed_ = std::move(f);
}

void Context::on_failure(std::function<void(std::string)> f) {
    MainLoop::Guard g(loop_);
    failure_ = std::move(f);
}

namespace {
// Lives on the caller's stack. That holds because await returns only after the operation has ended
// or been cancelled, so no callback can reach it later.
struct SinkQuery {
    MainLoop* loop;
    std::vector<SinkInfo> out;
};
void sink_cb(pa_context*, const pa_sink_info* i, int eol, void* p) {
    auto* q = static_cast<SinkQuery*>(p);
    // PulseAudio calls once for each sink and then once more with eol set, negative on an error;
    // only that last call wakes the waiter.
    if (eol || !i) {
        q->loop->signal();
        return;
    }
    // The info and its strings are valid only during this callback, so everything is copied.
    SinkInfo s;
    s.index = i->index;
    if (i->name) s.name = i->name;
    if (i->description) s.description = i->description;
    s.rate = i->sample_spec.rate;
    s.channels = i->sample_spec.channels;
    char map[PA_CHANNEL_MAP_SNPRINT_MAX];
    if (pa_channel_map_snprint(map, sizeof map, &i->channel_map)) s.channel_map = map;
    q->out.push_back(std::move(s));
}
}  // namespace

std::vector<SinkInfo> Context::sinks() {
    SinkQuery q{&loop_, {}};
    await(loop_, ctx_, [&] { return pa_context_get_sink_info_list(ctx_, sink_cb, &q); });
    return std::move(q.out);
}

SinkInfo Context::sink(const std::string& name) {
    SinkQuery q{&loop_, {}};
    await(loop_, ctx_, [&] { return pa_context_get_sink_info_by_name(ctx_, name.c_str(), sink_cb, &q); });
    // An unknown name ends the query with an error and no entry, which shows here as an empty
    // list.
    if (q.out.empty()) throw Error(error_text(PA_ERR_NOENTITY));
    return std::move(q.out.front());
}

std::string Context::default_sink_name() {
    struct Q {
        MainLoop* loop;
        std::string name;
    } q{&loop_, {}};
    await(loop_, ctx_, [&] {
        return pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* i, void* p) {
                auto* q = static_cast<Q*>(p);
                // Without an answer or a default sink the name stays empty.
                if (i && i->default_sink_name) q->name = i->default_sink_name;
                q->loop->signal();
            },
            &q);
    });
    return q.name;
}

PlaybackStream::PlaybackStream(Context& ctx, std::string_view name, std::uint32_t rate, std::uint8_t channels,
                               std::string_view channel_map, const std::string& device, std::uint32_t latency_ms,
                               Fill fill, Failed failed)
    : ctx_(ctx), channels_(channels), fill_(std::move(fill)), failed_(std::move(failed)) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, channels};
    pa_channel_map map;
    // Checked before anything is allocated. "front-left,front-right" with channels = 1 parses but
    // has two entries, so it throws.
    if (!pa_channel_map_parse(&map, std::string(channel_map).c_str()) || map.channels != channels)
        throw Error(error_text(PA_ERR_INVALID) + ": channel map \"" + std::string(channel_map) + "\"");
    MainLoop& loop = ctx_.loop();
    MainLoop::Guard g(loop);
    stream_ = pa_stream_new(ctx_.get(), std::string(name).c_str(), &format, &map);
    if (!stream_) throw Error(error_text(pa_context_errno(ctx_.get())));
    pa_stream_set_state_callback(stream_, &PlaybackStream::state_cb, this);
    pa_stream_set_write_callback(stream_, &PlaybackStream::write_cb, this);
    pa_buffer_attr attr;
    // The value -1 leaves a limit to the server; only the target length is chosen here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // The ull constant makes the product 64-bit. At 50 ms, 48000 Hz and two channels, 50000 µs are
    // 2400 frames of 8 bytes, or 19200 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(latency_ms * 1000ull, &format));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // ADJUST_LATENCY applies the target to the total latency, the sink's own buffer included.
    // DONT_MOVE is set only for a named sink, so the default one can still be changed under the
    // stream.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                (device.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_playback(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags, nullptr,
                                   nullptr) < 0) {
        std::string e = error_text(pa_context_errno(ctx_.get()));
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        throw Error(e);
    }
    AnswerDeadline deadline(loop, ctx_.get());
    // The lock is released during each wait, so write_cb may call fill_ before this constructor
    // has returned; what fill uses must be ready by then.
    for (;;) {
        auto st = pa_stream_get_state(stream_);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st) || deadline.passed()) {
            std::string e = error_text(PA_STREAM_IS_GOOD(st) ? PA_ERR_TIMEOUT : pa_context_errno(ctx_.get()));
            // The callbacks hold a pointer to this object, which ceases to exist with the throw,
            // so they go before the disconnect changes the state.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            throw Error(e);
        }
        loop.wait();
    }
}

PlaybackStream::~PlaybackStream() {
    MainLoop::Guard g(ctx_.loop());
    // With the lock held no callback is running, and once cleared none can start. The disconnect
    // below therefore does not reach failed_.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

std::uint32_t PlaybackStream::sink_index() const {
    MainLoop::Guard g(ctx_.loop());
    return pa_stream_get_device_index(stream_);
}

void PlaybackStream::on_moved(std::function<void(std::uint32_t)> f) {
    MainLoop::Guard g(ctx_.loop());
    moved_ = std::move(f);
    // An empty function also removes PulseAudio's callback.
    pa_stream_set_moved_callback(stream_, moved_ ? &PlaybackStream::moved_cb : nullptr, this);
}

void PlaybackStream::moved_cb(pa_stream* s, void* p) noexcept {
    auto* self = static_cast<PlaybackStream*>(p);
    if (self->moved_) self->moved_(pa_stream_get_device_index(s));
}

void PlaybackStream::state_cb(pa_stream* s, void* p) noexcept {
    auto* self = static_cast<PlaybackStream*>(p);
    auto st = pa_stream_get_state(s);
    // reported_ limits this to one call, even if a failed state is followed by a terminated one.
    // It can happen while the constructor still waits, which then throws as well.
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !self->reported_ && self->failed_) {
        self->reported_ = true;
        self->failed_(error_text(pa_context_errno(pa_stream_get_context(s))));
    }
    self->ctx_.loop().signal();
}

void PlaybackStream::write_cb(pa_stream* s, std::size_t bytes, void* p) noexcept {
    auto* self = static_cast<PlaybackStream*>(p);
    // One sample for each channel; a rest smaller than this is left for a later request.
    const std::size_t frame = sizeof(float) * self->channels_;
    while (bytes >= frame) {
        void* data = nullptr;
        std::size_t n = bytes;
        // n goes in as the wish and comes back as the size of the server's buffer, which may be
        // smaller, hence the outer loop.
        if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
        // Only whole frames are written, or the channels would shift. For stereo, 4100 bytes
        // become 4096, and fill_ gets 1024 samples, counted over both channels.
        n -= n % frame;
        if (n == 0) {
            // A buffer that was begun must be either written or cancelled.
            pa_stream_cancel_write(s);
            return;
        }
        self->fill_(static_cast<float*>(data), n / sizeof(float));
        // No free function is given, because the memory came from pa_stream_begin_write and
        // belongs to PulseAudio.
        if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= n;
    }
}

}  // namespace mavelin::pulse
