#include "sources/source_factory.hpp"

#include <exception>

#include <fmt/format.h>

#include "platform/secret_store.hpp"
#include "server/lan_server.hpp"
#include "settings/settings_database.hpp"
#include "sources/jellyfin_source.hpp"
#include "sources/lms_source.hpp"
#include "sources/local_source.hpp"
#include "sources/plex_source.hpp"
#include "sources/source_config.hpp"
#include "sources/subsonic_source.hpp"

namespace mavelin::sources {

namespace {

template <class Config>
Config configured(const settings::SettingsDatabase& settings, std::string_view kind) {
    auto config = load_source_config<Config>(settings, kind);
    if (!config) throw Error(fmt::format("{} noch nicht konfiguriert", source_label(kind)));
    return std::move(*config);
}

}  // namespace

std::string_view source_label(std::string_view kind) noexcept {
    if (kind == "lms") return "LMS";
    if (kind == "plex") return "Plex";
    if (kind == "emby") return "Emby";
    if (kind == "jellyfin") return "Jellyfin";
    if (kind == "subsonic") return "Subsonic";
    return kind;
}

std::unique_ptr<MusicSource> build_source(std::string_view kind, const std::shared_ptr<library::LibraryDatabase>& library,
                                          server::LanServer& lan, const settings::SettingsDatabase& settings) {
    if (kind == "lms") return std::make_unique<LmsSource>(configured<LmsConfig>(settings, kind));
    if (kind == "plex") return std::make_unique<PlexSource>(configured<PlexConfig>(settings, kind));
    if (kind == "emby")
        return std::make_unique<JellyfinSource>(configured<JellyfinConfig>(settings, kind), true,
                                                jellyfin_device_id(settings));
    if (kind == "jellyfin")
        return std::make_unique<JellyfinSource>(configured<JellyfinConfig>(settings, kind), false,
                                                jellyfin_device_id(settings));
    if (kind == "subsonic") {
        const auto login = stored_subsonic_login(settings);
        // A server that took tokens when it was connected may refuse them later (its
        // accounts moved to a directory): the stream addresses, which are no request and
        // cannot find that out, follow the form its last request needed.
        auto keep = [&settings](SubsonicLogin now) {
            try {
                store_subsonic_login(settings, now);
            } catch (const std::exception&) {
                // the next command finds the form out again
            }
        };
        return std::make_unique<SubsonicSource>(configured<SubsonicConfig>(settings, kind), login, keep);
    }
    if (kind == "local") {
        // Started here, not at the first stream address: a test of the local source says
        // whether the server its tracks stream from can run.
        if (auto endpoints = lan.ensure_started(); !endpoints) throw Error(endpoints.error());
        return std::make_unique<LocalSource>(lan, library);
    }
    throw Error(fmt::format("unbekannter source kind: {}", kind));
}

void disconnect_source(const settings::SettingsDatabase& settings, std::string_view kind) {
    const auto key = source_config_key(kind);
    const auto removed = secrets::remove_secret_for_good(key);
    settings.set(key, "");
    if (kind == "subsonic") settings.delete_key(kSubsonicLoginKey);
    // An entry that is still there after a refused removal keeps the server signed in with
    // its password: answering success would show the user signed out while every later
    // command used the account.
    if (!removed) throw Error(removed.error());
}

}  // namespace mavelin::sources
