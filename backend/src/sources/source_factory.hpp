#pragma once
// Turns a kind text into a ready source: the stored connection of a server kind, or the
// library with the LAN server's address for "local". Blocks on the credential store and,
// for "local", on starting the LAN server. Throws mavelin::Error with the exact text.
#include <memory>
#include <string_view>

#include "sources/music_source.hpp"

namespace mavelin::library {
class LibraryDatabase;
}
namespace mavelin::server {
class LanServer;
}
namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::sources {

// Kinds are compared byte for byte: "unbekannter source kind: <kind>" for any other text;
// "<Label> noch nicht konfiguriert" for a server kind without a stored connection. A
// Subsonic source writes the login form a request of its had to change to into `settings`
// (kSubsonicLoginKey), so the source must not outlive the store.
std::unique_ptr<MusicSource> build_source(std::string_view kind, const std::shared_ptr<library::LibraryDatabase>& library,
                                          server::LanServer& lan, const settings::SettingsDatabase& settings);

// The name a kind goes by in texts for the user ("Jellyfin", "LMS"); the kind text itself
// for one that is no kind.
std::string_view source_label(std::string_view kind) noexcept;

// Removes the stored connection of any kind text: the credential store's entry, then the
// settings copy. Throws the settings store's error, or the credential store's when its
// entry could not be removed and can still be read.
void disconnect_source(const settings::SettingsDatabase& settings, std::string_view kind);

}  // namespace mavelin::sources
