#include "platform/mpris.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/error.hpp"
#include "core/panic_hook.hpp"
#include "platform/session_bus.hpp"

namespace mavelin::platform {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kTrackIdPrefix = "/com/mavelin/v9/track/";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// A reported position further than this from where the last report and the clock put it
// is a jump (a seek), not the clock's own drift between two reports.
constexpr std::int64_t kJumpTolerance = 750'000;

// The player's volume runs from 0 to 2, 1 being the track's own level.
constexpr double kLoudestVolume = 2.0;

// How often a bus that went away is looked for again: a restarted bus is there within a
// moment, and a connection to a socket that is not there fails at once.
constexpr guint kReconnectEveryMs = 1000;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition"><arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/></method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
  </interface>
</node>)";

std::string take_message(GError* e) {
    std::string m = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return m;
}

}  // namespace

struct MprisControls::Impl {
    std::string identity;
    std::string owned_name;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* node = nullptr;
    GCancellable* cancel = g_cancellable_new();  // the connect's patience ran out, or the end
    std::thread thread;
    std::string bus_name;
    gulong closed_handler = 0;

    std::mutex mutex;
    std::function<void(const MediaRequest&)> handler;
    MediaMetadata meta;
    MediaPlayback playback;
    std::chrono::steady_clock::time_point playback_at = std::chrono::steady_clock::now();
    double volume = 1.0;
    bool can_go_next = false;
    bool can_go_previous = false;

    void request(MediaRequest r) {
        std::function<void(const MediaRequest&)> h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (!h) return;
        try {
            h(r);
        } catch (const std::exception& e) {
            report_panic(fmt::format("media key handler: {}", e.what()));
        }
    }

    // The track's length; a length of 0 is none known (what the tag reader gives for a file
    // it cannot measure), not a track that is over at once.
    std::optional<std::int64_t> length_us() const {
        if (meta.duration && meta.duration->count() > 0) return meta.duration->count();
        return std::nullopt;
    }

    bool has_track() const {
        return meta.title || meta.album || meta.artist || meta.cover_url || meta.duration;
    }
    std::string track_id() const {
        return has_track() ? kTrackIdPrefix + std::to_string(meta.item) : std::string(kNoTrack);
    }

    GVariant* metadata_variant() {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track_id().c_str()));
        // An empty tag is no text: sent as "" (an artist list of one empty name) a desktop
        // shows a blank line, or " – Title", where it would otherwise show its own placeholder.
        auto text = [](const std::optional<std::string>& t) { return t && !t->empty() ? t->c_str() : nullptr; };
        if (auto t = text(meta.title)) g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(t));
        if (auto t = text(meta.album)) g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(t));
        if (auto t = text(meta.artist)) {
            const char* artists[] = {t, nullptr};
            g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
        }
        if (auto t = text(meta.cover_url)) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(t));
        if (auto length = length_us()) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(*length));
        return g_variant_builder_end(&b);
    }

    const char* status_text() const {
        switch (playback.state) {
            case MediaPlayback::State::Playing: return "Playing";
            case MediaPlayback::State::Paused: return "Paused";
            default: return "Stopped";
        }
    }

    // Runs on with the clock while playing, but never past the track's end: when the page's
    // reports pause (a track change under way, a stream stalling) a client would otherwise
    // draw its bar beyond the length and a relative seek would start from nowhere.
    std::int64_t position_us() const {
        if (!playback.position) return 0;
        auto p = playback.position->count();
        if (playback.state == MediaPlayback::State::Playing)
            p += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - playback_at).count();
        if (auto length = length_us(); length && p > *length) p = *length;
        return p;
    }

    GVariant* property(const char* iface, const char* name) {
        std::lock_guard lock(mutex);
        return property_locked(iface, name);
    }

    GVariant* property_locked(const char* iface, const char* name) {
        std::string_view n(name);
        if (std::string_view(iface) == "org.mpris.MediaPlayer2") {
            if (n == "CanQuit" || n == "CanRaise" || n == "HasTrackList") return g_variant_new_boolean(FALSE);
            if (n == "Identity") return g_variant_new_string(identity.c_str());
            if (n == "SupportedUriSchemes" || n == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
            return nullptr;
        }
        if (n == "PlaybackStatus") return g_variant_new_string(status_text());
        if (n == "Rate" || n == "MinimumRate" || n == "MaximumRate") return g_variant_new_double(1.0);
        if (n == "Metadata") return metadata_variant();
        if (n == "Volume") return g_variant_new_double(volume);
        if (n == "Position") return g_variant_new_int64(position_us());
        if (n == "CanGoNext") return g_variant_new_boolean(can_go_next);
        if (n == "CanGoPrevious") return g_variant_new_boolean(can_go_previous);
        if (n == "CanPlay") return g_variant_new_boolean(can_play());
        if (n == "CanPause") return g_variant_new_boolean(can_pause());
        if (n == "CanSeek") return g_variant_new_boolean(can_seek());
        if (n == "CanControl") return g_variant_new_boolean(TRUE);
        return nullptr;
    }

    // Desktops grey out the buttons by these, so each says what a request would really do:
    // Play starts the loaded track or the next one; a loaded track can be paused, whatever
    // state it is in (the interface makes that the track's own: false, a stopped track's
    // PlayPause, which starts it, was one a client had to expect to fail); a live stream has
    // no place to seek to.
    bool can_play() const { return has_track() || can_go_next; }
    bool can_pause() const { return has_track(); }
    bool can_seek() const { return has_track() && !meta.live; }


    // What one change of state has to tell the bus, collected under the lock and sent
    // after it.
    struct Signals {
        std::vector<std::pair<const char*, GVariant*>> changed;  // floating values
        std::optional<std::int64_t> seeked;
    };

    void add_changed(Signals& out, const char* name) {
        if (GVariant* v = property_locked("org.mpris.MediaPlayer2.Player", name)) out.changed.emplace_back(name, v);
    }

    static constexpr const char* kCapabilities[] = {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek"};
    std::array<bool, 5> capabilities() const {
        return {can_go_next, can_go_previous, can_play(), can_pause(), can_seek()};
    }
    void add_changed_capabilities(Signals& out, const std::array<bool, 5>& before) {
        const auto now = capabilities();
        for (std::size_t i = 0; i < now.size(); ++i)
            if (now[i] != before[i]) add_changed(out, kCapabilities[i]);
    }

    void emit(Signals&& s) {
        GDBusConnection* c = nullptr;
        {
            std::lock_guard lock(mutex);
            if (conn) c = G_DBUS_CONNECTION(g_object_ref(conn));
        }
        // Off the bus (it went away and is not back yet) there is no one to tell: the state is
        // kept, and what a client reads once the bus is back is the state as it is then.
        if (!c) {
            for (auto& [n, v] : s.changed) g_variant_unref(g_variant_ref_sink(v));
            return;
        }
        std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> held(c, g_object_unref);
        GError* err = nullptr;
        auto check = [&](gboolean sent) {
            if (sent) return;
            if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
                g_error_free(err);
                err = nullptr;
                return;
            }
            throw Error(take_message(err));
        };
        if (!s.changed.empty()) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            for (auto& [n, v] : s.changed) g_variant_builder_add(&b, "{sv}", n, v);
            check(g_dbus_connection_emit_signal(
                c, nullptr, kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &b, nullptr), &err));
        }
        if (s.seeked)
            check(g_dbus_connection_emit_signal(c, nullptr, kObjectPath, "org.mpris.MediaPlayer2.Player", "Seeked",
                                                g_variant_new("(x)", static_cast<gint64>(*s.seeked)), &err));
    }

    // Under the lock: takes the new volume and says whether it changed.
    bool take_volume(double v) {
        if (!(v > 0)) v = 0;  // the interface sets a negative volume to 0
        // Above the player's loudest (twice the track's level) nothing sounds louder: the bus
        // and the page would show a volume that is not heard, and steps down from it would
        // change nothing for a while.
        v = std::min(v, kLoudestVolume);
        if (v == volume) return false;
        volume = v;
        return true;
    }

    static void on_method(GDBusConnection*, const char*, const char*, const char* iface, const char* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view m(method);
        using K = MediaRequest::Kind;
        std::optional<MediaRequest> r;
        if (std::string_view(iface) == "org.mpris.MediaPlayer2") {
            if (m == "Raise") r = MediaRequest{K::Raise};
            if (m == "Quit") r = MediaRequest{K::Quit};
        } else if (m == "Next") r = MediaRequest{K::Next};
        else if (m == "Previous") r = MediaRequest{K::Previous};
        else if (m == "Pause") r = MediaRequest{K::Pause};
        else if (m == "PlayPause") r = MediaRequest{K::Toggle};
        else if (m == "Stop") r = MediaRequest{K::Stop};
        else if (m == "Play") r = MediaRequest{K::Play};
        else if (m == "Seek") {
            gint64 offset = 0;
            g_variant_get(params, "(x)", &offset);
            // The offset is the distance to move, in microseconds. Past the track's end the
            // interface asks for the next track; before its start, for its start. Where
            // CanSeek says no, clients that do not look at it first get nothing done.
            std::optional<std::int64_t> end;
            std::int64_t at = 0;
            bool seekable = false;
            {
                std::lock_guard lock(self->mutex);
                seekable = self->can_seek();
                at = self->position_us();
                if (self->has_track()) end = self->length_us();
            }
            if (seekable) {
                if (offset > 0 && end && offset > *end - at)
                    r = MediaRequest{K::Next};
                else if (offset < 0 && offset < -at)
                    r = MediaRequest{K::SetPosition, 0};
                else if (offset != 0)
                    r = MediaRequest{K::SeekBy, static_cast<double>(offset) / 1e6};
            }
        } else if (m == "SetPosition") {
            const char* track = nullptr;
            gint64 pos = 0;
            g_variant_get(params, "(&ox)", &track, &pos);
            // A request for another track than the current one (it changed while the
            // request was on its way), for a place outside the track or for one that cannot
            // seek does nothing.
            bool current = false;
            {
                std::lock_guard lock(self->mutex);
                const auto length = self->length_us();
                current = self->can_seek() && self->track_id() == track && (!length || pos <= *length);
            }
            if (current && pos >= 0) r = MediaRequest{K::SetPosition, static_cast<double>(pos) / 1e6};
        } else if (m == "OpenUri") {
            r = MediaRequest{K::OpenUri};
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
        if (r) self->request(*r);
    }

    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char* iface, const char* name,
                            GError** error, gpointer user) {
        GVariant* v = static_cast<Impl*>(user)->property(iface, name);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return v;
    }

    static gboolean on_set(GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* value,
                           GError** error, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view n(name);
        if (n == "Volume") {
            double v = g_variant_get_double(value);
            // Only a negative volume has a meaning to fall back on (0); one that is no number
            // would reach the page as null, which it takes for silence.
            if (std::isnan(v) || v == std::numeric_limits<double>::infinity()) {
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Volume %g is no volume", v);
                return FALSE;
            }
            Signals out;
            {
                std::lock_guard lock(self->mutex);
                if (self->take_volume(v)) self->add_changed(out, "Volume");
                v = self->volume;
            }
            try {
                self->emit(std::move(out));
            } catch (const Error& e) {
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", e.what());
                return FALSE;
            }
            self->request(MediaRequest{MediaRequest::Kind::SetVolume, v});
            return TRUE;
        }
        if (n == "Rate") {
            // Only the normal rate is offered; a client that sets 0 asks for a pause.
            if (g_variant_get_double(value) == 0) self->request(MediaRequest{MediaRequest::Kind::Pause});
            return TRUE;
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is read-only", name);
        return FALSE;
    }

    // Runs on the bus thread: connects, exports the object and claims the name. The
    // connection is taken only once all of that is done, and watched for the bus going away.
    Result<void> open() {
        GError* err = nullptr;
        if (!node) node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
        if (!node) return fail(take_message(err));
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &err);
        if (!address) return fail(fmt::format("session bus: {}", take_message(err)));
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, &err);
        g_free(address);
        if (!c) return fail(fmt::format("session bus: {}", take_message(err)));
        g_dbus_connection_set_exit_on_close(c, FALSE);
        auto drop = [c](std::string text) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
            return fail(std::move(text));
        };
        static const GDBusInterfaceVTable vtable = {on_method, on_get, on_set, {}};
        for (int i = 0; node->interfaces[i]; ++i)
            if (!g_dbus_connection_register_object(c, kObjectPath, node->interfaces[i], &vtable, this, nullptr, &err))
                return drop(fmt::format("register object: {}", take_message(err)));
        std::string base = "org.mpris.MediaPlayer2." + bus_name;
        for (const std::string& name : {base, fmt::format("{}.instance{}", base, ::getpid())}) {
            GVariant* reply = g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, cancel, &err);
            if (!reply) return drop(fmt::format("bus name {}: {}", name, take_message(err)));
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            if (result == 1 || result == 4) {
                closed_handler = g_signal_connect(c, "closed", G_CALLBACK(on_closed), this);
                std::lock_guard lock(mutex);
                if (owned_name != name) owned_name = name;
                conn = c;
                return {};
            }
        }
        return drop(fmt::format("bus name {}: taken", base));
    }

    // The session bus went away (it ended, or was restarted under us). Media keys and the
    // overlay would be gone for the rest of the run: the player is put on the bus again as
    // soon as one is there, with the state it has by then. Runs on the bus thread.
    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        self->drop_connection();
        GSource* retry = g_timeout_source_new(kReconnectEveryMs);
        g_source_set_callback(
            retry,
            [](gpointer user) -> gboolean {
                auto* self = static_cast<Impl*>(user);
                if (g_cancellable_is_cancelled(self->cancel)) return G_SOURCE_REMOVE;
                // No bus to be had yet: GIO is not asked, or it would launch one of its own.
                if (session_bus_absent()) return G_SOURCE_CONTINUE;
                return self->open().ok() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            },
            self, nullptr);
        g_source_attach(retry, self->context);
        g_source_unref(retry);
    }

    // Lets go of the connection, closing it without hearing of that as the bus going away.
    void drop_connection() noexcept {
        GDBusConnection* c = nullptr;
        {
            std::lock_guard lock(mutex);
            std::swap(c, conn);
        }
        if (!c) return;
        g_signal_handler_disconnect(c, closed_handler);
        closed_handler = 0;
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }

    void close() noexcept {
        drop_connection();
        if (node) {
            g_dbus_node_info_unref(node);
            node = nullptr;
        }
    }
};

MprisControls::MprisControls() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<MprisControls>> MprisControls::connect(std::string display_name, std::string bus_name,
                                                               std::chrono::milliseconds patience) {
    // Where no session bus can exist, GIO's D-Bus code is not called at all.
    if (auto absent = session_bus_absent()) return fail("session bus: " + *absent);
    std::unique_ptr<MprisControls> controls(new MprisControls());
    Impl* impl = controls->impl_.get();
    impl->identity = std::move(display_name);
    impl->bus_name = std::move(bus_name);
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    auto opened = std::make_shared<std::promise<Result<void>>>();
    auto ready = opened->get_future();
    impl->thread = std::thread([impl, opened] {
        set_thread_name("mavelin-mpris");
        g_main_context_push_thread_default(impl->context);
        Result<void> r;
        try {
            r = impl->open();
        } catch (...) {
            impl->close();
            g_main_context_pop_thread_default(impl->context);
            opened->set_exception(std::current_exception());
            return;
        }
        const bool ok = r.ok();
        opened->set_value(std::move(r));
        if (ok) g_main_loop_run(impl->loop);
        impl->close();
        g_main_context_pop_thread_default(impl->context);
    });
    // GIO's connecting steps wait on the socket without end; cancelled, they return at once.
    const bool late = ready.wait_for(patience) != std::future_status::ready;
    if (late) g_cancellable_cancel(impl->cancel);
    Result<void> r = ready.get();
    // The thread has ended; the destructor joins it.
    if (!r && late) return fail(fmt::format("session bus: no answer within {} s", patience.count() / 1000.0));
    if (!r) return fail(r.error());
    return controls;
}

MprisControls::~MprisControls() {
    // A reconnect under way waits on the bus no longer.
    g_cancellable_cancel(impl_->cancel);
    g_main_context_invoke(
        impl_->context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    g_object_unref(impl_->cancel);
}

void MprisControls::attach(std::function<void(const MediaRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void MprisControls::set_metadata(const MediaMetadata& meta) {
    Impl::Signals out;
    {
        std::lock_guard lock(impl_->mutex);
        const auto capabilities = impl_->capabilities();
        GVariant* before = g_variant_ref_sink(impl_->metadata_variant());
        const bool new_item = meta.item != impl_->meta.item;
        impl_->meta = meta;
        GVariant* after = g_variant_ref_sink(impl_->metadata_variant());
        if (!g_variant_equal(before, after)) impl_->add_changed(out, "Metadata");
        g_variant_unref(before);
        g_variant_unref(after);
        impl_->add_changed_capabilities(out, capabilities);
        // A new item starts at 0: the next report is measured from there.
        if (new_item && impl_->playback.position) {
            impl_->playback.position = std::chrono::microseconds(0);
            impl_->playback_at = std::chrono::steady_clock::now();
        }
    }
    impl_->emit(std::move(out));
}

void MprisControls::set_playback(const MediaPlayback& playback) {
    Impl::Signals out;
    {
        std::lock_guard lock(impl_->mutex);
        const std::string before = impl_->status_text();
        const bool was_paused = impl_->playback.state == MediaPlayback::State::Paused;
        const auto capabilities = impl_->capabilities();
        const std::int64_t expected = impl_->position_us();
        impl_->playback = playback;
        impl_->playback_at = std::chrono::steady_clock::now();
        if (playback.can_go_next) impl_->can_go_next = *playback.can_go_next;
        if (playback.can_go_previous) impl_->can_go_previous = *playback.can_go_previous;
        if (before != impl_->status_text()) impl_->add_changed(out, "PlaybackStatus");
        impl_->add_changed_capabilities(out, capabilities);
        if (playback.position) {
            // Announced as Position will read it, so a client that takes the new place from
            // the signal does not land past the track's end either.
            // From paused to paused no clock ran on either side to drift: any move is a seek,
            // and a client holds a paused place until it hears of one.
            const std::int64_t tolerance =
                was_paused && playback.state == MediaPlayback::State::Paused ? 0 : kJumpTolerance;
            const std::int64_t now = impl_->position_us();
            if (now > expected + tolerance || now < expected - tolerance) out.seeked = now;
        }
    }
    impl_->emit(std::move(out));
}

void MprisControls::set_volume(double volume) {
    Impl::Signals out;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->take_volume(volume)) impl_->add_changed(out, "Volume");
    }
    impl_->emit(std::move(out));
}

const std::string& MprisControls::owned_name() const noexcept { return impl_->owned_name; }

}  // namespace mavelin::platform
