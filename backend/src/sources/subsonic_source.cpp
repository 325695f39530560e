/*
 * Talks to a Subsonic server: it signs an address for a call, sends it, unwraps the JSON envelope
 * and maps the songs, albums and artists in it to the shared source records. Calls that expect an
 * answer go through SubsonicSource::request(), while stream and cover addresses are only built by
 * subsonic_auth_query() and not requested here. Both depend on login_, which request() can move
 * from the token to the password form, so the listing methods map their items only after it has
 * returned. configure_subsonic_source() pings first and stores the connection and the form
 * afterwards.
 */
#include "sources/subsonic_source.hpp"

#include "core/hex.hpp"
#include "core/random_token.hpp"
#include "lib/openssl/digest.hpp"
#include "settings/settings_database.hpp"
#include "sources/answer_fields.hpp"
#include "sources/source_http.hpp"

namespace mavelin::sources {

namespace {

std::string id_param(std::string_view id) { return "id=" + percent_encode(id); }

constexpr std::size_t kSaltLength = 10;

// Every address gets salt characters no other address had. They are drawn from the
// system's random source for 64 salts at once: one draw per address made a system call
// per cover of a 50,000-song answer. A salt travels in the clear beside its token, so
// holding the next few in memory tells nothing.
std::string fresh_salt() {
    // Per thread, so that no lock is needed and two threads cannot hand out the same slice.
    thread_local std::string pool;
    thread_local std::size_t used = 0;
    // Both start at 0, so the first call fills the pool with 640 characters; after 64 salts used
    // is 640 and the next call refills it. used never passes the pool's size, which keeps the
    // unsigned subtraction from wrapping.
    if (pool.size() - used < kSaltLength) {
        pool = random_alnum(kSaltLength * 64);
        used = 0;
    }
    std::string salt = pool.substr(used, kSaltLength);
    used += kSaltLength;
    return salt;
}

// Nothing when the item names no cover. Otherwise the address carries its own proof in the given
// form, so it has to be built with the form the server accepts.
std::optional<std::string> cover_url(const SubsonicConfig& config, const json& item, SubsonicLogin login) {
    auto art = text_member(item, "coverArt");
    if (!art) return std::nullopt;
    return subsonic_auth_query(config, "getCoverArt", id_param(*art), login);
}

}  // namespace

std::string subsonic_auth_query(const SubsonicConfig& config, std::string_view method, std::string_view params,
                                SubsonicLogin login) {
    std::string proof;
    if (login == SubsonicLogin::Password) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(config.password.data());
        // The bytes of the password as they are, two hex digits each: "abc" becomes
        // "&p=enc:616263".
        proof = "&p=enc:" + to_hex(std::span(bytes, config.password.size()));
    } else {
        const std::string salt = fresh_salt();
        // The digest covers the password followed by the salt, and the very same salt must go
        // along as "s", or the server computes another token.
        proof = "&t=" + openssl::md5_hex(config.password + salt) + "&s=" + salt;
    }
    std::string url = strip_trailing_slashes(config.base_url) + "/rest/" + std::string(method) + "?u=" +
                      percent_encode(config.username) + proof + "&v=" + std::string(kSubsonicApiVersion) +
                      "&c=Mavelin&f=json";
    // Appended as it stands: callers encode the values themselves, as id_param() and search() do,
    // since a raw "&" in one would start a new parameter.
    if (!params.empty()) url += "&" + std::string(params);
    return url;
}

SourceTrack subsonic_track_from_song(const SubsonicConfig& config, const json& song, SubsonicLogin login) {
    SourceTrack t;
    // A song without an id is still mapped, with an empty one; parse_source_reference() accepts no
    // reference with an empty id.
    t.id = id_member(song, "id").value_or("");
    t.title = text_member(song, "title").value_or("Untitled");
    t.artist = text_member(song, "artist");
    t.album = text_member(song, "album");
    t.duration = number_member(song, "duration");
    t.year = int32_member(song, "year");
    t.genre = text_member(song, "genre");
    t.track_number = int32_member(song, "track");
    t.disc_number = int32_member(song, "discNumber");
    t.album_id = id_member(song, "albumId");
    t.artist_id = id_member(song, "artistId");
    t.cover_art_url = cover_url(config, song, login);
    t.bitrate = int32_member(song, "bitRate");
    t.sample_rate = int32_member(song, "samplingRate");
    t.file_format = text_member(song, "suffix");
    return t;
}

SourceAlbum subsonic_album_from_json(const SubsonicConfig& config, const json& album, SubsonicLogin login) {
    SourceAlbum a;
    a.id = id_member(album, "id").value_or("");
    a.title = text_member(album, "name").value_or("");
    a.artist = text_member(album, "artist");
    a.cover_art_url = cover_url(config, album, login);
    a.year = int32_member(album, "year");
    a.track_count = int32_member(album, "songCount");
    return a;
}

SubsonicSource::SubsonicSource(SubsonicConfig config, SubsonicLogin login, SubsonicLoginKeeper keep_login)
    : config_(std::move(config)), client_(source_client()), login_(login), keep_login_(std::move(keep_login)) {}

std::string SubsonicSource::display_name() const { return "Subsonic — " + config_.base_url; }

namespace {

// One answer of the server. An empty error means the call was accepted, whatever the HTTP status
// was.
struct SubsonicAnswer {
    long status = 0;
    json envelope;
    // When the server said "failed": the "error" member, or the envelope itself without
    // one. A copy, since a pointer to the envelope would not follow the answer when it moves.
    std::optional<json> error;
};

// "Subsonic (<status>): <message>" of a failed answer.
std::string failure_text(const SubsonicAnswer& a) {
    auto message = a.error ? text_member(*a.error, "message") : std::nullopt;
    return "Subsonic (" + net::status_description(a.status) + "): " + message.value_or("unknown error");
}

// 10: a required parameter is missing (servers that know no token say so); 41: token
// authentication not supported.
bool refuses_tokens(const SubsonicAnswer& a) {
    // Code 40, a wrong user name or password, is not among these, so request() reports it at once
    // instead of asking again with the password form.
    if (!a.error) return false;
    const auto code = int32_member(*a.error, "code");
    return code == 10 || code == 41;
}

}  // namespace

json SubsonicSource::request(std::string_view method, std::string_view params) const {
    // One round trip with the given form; it runs at most twice per request and leaves login_
    // alone.
    auto ask = [&](SubsonicLogin login) {
        net::Request request;
        request.url = subsonic_auth_query(config_, method, params, login);
        net::Response response;
        try {
            response = client_.send(request);
        } catch (const net::HttpError& e) {
            // The server is named by its base address rather than by request.url, whose query
            // holds the proof of the account.
            throw transport_error(e, config_.base_url, std::string(method) + ": ");
        }
        // A refusal comes in the envelope, whatever the status. An answer without one
        // and with an error status is no Subsonic server's: a wrong path (an HTML 404
        // page), a proxy's sign-in or its gateway error. Its status says what is wrong;
        // the reader's complaint about the page's first "<" would not.
        const auto refuse_error_status = [&] {
            if (!response.success()) throw Error(std::string(method) + " HTTP " + net::status_description(response.status));
        };
        SubsonicAnswer a{response.status, {}};
        try {
            a.envelope = decode_body(response.body);
        } catch (const Error&) {
            refuse_error_status();
            // Reached only under a success status, where the reader's own message is the best
            // description there is.
            throw;
        }
        const json* envelope = member_of(a.envelope, "subsonic-response");
        if (!envelope) {
            refuse_error_status();
            throw Error("missing subsonic-response envelope");
        }
        // The pointer leads into the value being replaced. The JSON library's assignment takes its
        // operand by value, so the copy is complete before the outer document goes; afterwards the
        // pointer must not be used.
        a.envelope = *envelope;
        // Only the word "failed" counts as a refusal; an envelope with another status, or with
        // none, passes as accepted.
        if (text_member(a.envelope, "status") == "failed") {
            const json* error = member_of(a.envelope, "error");
            a.error = error ? *error : a.envelope;
        }
        return a;
    };
    SubsonicAnswer a = ask(login_);
    if (a.error && login_ == SubsonicLogin::Token && refuses_tokens(a)) {
        // Example: a token answered with code 41 leads here; if the password is then accepted,
        // a.error is empty, the form is switched and the second envelope is returned. If this call
        // throws or is refused too, login_ stays at Token.
        a = ask(SubsonicLogin::Password);
        if (a.error) throw Error(failure_text(a) + " (abgelehnte Anmeldungen: Token, Passwort)");
        login_ = SubsonicLogin::Password;
        if (keep_login_) keep_login_(login_);
    }
    if (a.error) throw Error(failure_text(a));
    return a.envelope;
}

SourceTestResult SubsonicSource::test_connection() {
    const json envelope = request("ping", "");
    // The result is always a success, because request() throws on any refusal or failure.
    return {true, text_member(envelope, "type").value_or("Subsonic-compatible"),
            text_member(envelope, "version").value_or("?"), std::string(kConnectionOk)};
}

// The request carries no limit, so the whole list is fetched and cut here. The server groups
// artists under index entries, which are flattened in their order: with a limit of 3 and groups of
// 2 and 5, the second group gives one.
std::vector<SourceArtist> SubsonicSource::list_artists(std::uint64_t limit) {
    const json envelope = request("getArtists", "");
    std::vector<SourceArtist> out;
    const json* artists = member_of(envelope, "artists");
    if (!artists) return out;
    // The limit is tested before an artist is added, so that a limit of 0 gives none.
    for (const auto& letter : list_member(*artists, "index")) {
        for (const auto& a : list_member(letter, "artist")) {
            if (out.size() >= limit) return out;
            out.push_back({id_member(a, "id").value_or(""), text_member(a, "name").value_or(""),
                           int32_member(a, "albumCount")});
        }
    }
    return out;
}

std::vector<SourceAlbum> SubsonicSource::artist_albums(std::string_view artist_id) {
    const json envelope = request("getArtist", id_param(artist_id));
    std::vector<SourceAlbum> out;
    // login_ is read after the request, so the cover addresses already use the password form if
    // this very call had to switch to it.
    if (const json* artist = member_of(envelope, "artist"))
        for (const auto& a : list_member(*artist, "album")) out.push_back(subsonic_album_from_json(config_, a, login_));
    return out;
}

std::vector<SourceTrack> SubsonicSource::album_tracks(std::string_view album_id) {
    const json envelope = request("getAlbum", id_param(album_id));
    std::vector<SourceTrack> out;
    if (const json* album = member_of(envelope, "album"))
        for (const auto& s : list_member(*album, "song")) out.push_back(subsonic_track_from_song(config_, s, login_));
    return out;
}

std::vector<SourceTrack> SubsonicSource::search(std::string_view query, std::uint64_t limit) {
    // The zero counts ask for songs alone. The limit is left to the server; the songs it returns
    // are not cut again.
    const json envelope = request("search3", "query=" + percent_encode(query) + "&songCount=" + std::to_string(limit) +
                                                 "&artistCount=0&albumCount=0");
    std::vector<SourceTrack> out;
    if (const json* result = member_of(envelope, "searchResult3")) {
        const auto songs = list_member(*result, "song");
        out.reserve(songs.size());
        for (const auto& s : songs) out.push_back(subsonic_track_from_song(config_, s, login_));
    }
    return out;
}

// Sends nothing, so a server that refuses tokens is not noticed here: the right form must come
// from the constructor or from an earlier request of this object. In the token form each call
// gives a different address, because the salt changes.
std::string SubsonicSource::stream_url(std::string_view track_id) {
    return subsonic_auth_query(config_, "stream", id_param(track_id), login_);
}

SubsonicLogin stored_subsonic_login(const settings::SettingsDatabase& settings) {
    // Any text but "password", and a missing entry, reads as the token form.
    return settings.get_or_none(kSubsonicLoginKey) == "password" ? SubsonicLogin::Password : SubsonicLogin::Token;
}

void store_subsonic_login(const settings::SettingsDatabase& settings, SubsonicLogin login) {
    settings.set(kSubsonicLoginKey, login == SubsonicLogin::Password ? "password" : "token");
}

SourceTestResult configure_subsonic_source(const settings::SettingsDatabase& settings, std::string_view base_url,
                                    const std::string& username, const std::string& password) {
    SubsonicConfig config{typed_server_address(base_url), username, password};
    // The source gets a copy, so config is still whole for saving. No keeper is passed, as the
    // form is stored below.
    SubsonicSource source(config);
    // Throws when the server refuses or cannot be reached, which leaves the stored connection and
    // form untouched.
    auto result = source.test_connection();
    save_source_config(settings, "subsonic", config);
    // Read after the ping, which may have changed the form. Written for tokens too, so that a
    // "password" left by an earlier connection does not outlive it.
    store_subsonic_login(settings, source.login());
    return result;
}

}  // namespace mavelin::sources
