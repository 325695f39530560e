#pragma once
// A remote source's track as the rest of the program keeps it: "source://<kind>/<encoded
// track id>", a reference without credentials. It is what the queue, the saved playlist,
// play sessions, the paired devices and exported playlists see; only the moment of playing
// turns it into the source's signed address (the servers' addresses carry the user name,
// token, salt or API key in their query), which is handed to the player or a network
// target and stored nowhere.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/credential_free_path.hpp"
#include "core/error.hpp"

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

using ::mavelin::kSourceScheme;

struct SourceReference {
    std::string kind;
    std::string track_id;
    bool operator==(const SourceReference&) const = default;
};

using ::mavelin::source_reference;
bool is_source_reference(std::string_view path) noexcept;
// Nothing for another text, an empty kind or an empty id.
std::optional<SourceReference> parse_source_reference(std::string_view path);

// Turns a reference into the address to open; throws mavelin::Error with the source's text.
using SourceAddressResolver = std::function<std::string(const SourceReference&)>;
// Thread-safe; replaces any earlier resolver.
void set_source_address_resolver(SourceAddressResolver resolver);
// The resolver over the stores of this run (set-up's one call). Holds them weakly.
void install_source_address_resolver(const std::shared_ptr<library::LibraryDatabase>& library,
                                     const std::shared_ptr<server::LanServer>& lan,
                                     const std::shared_ptr<settings::SettingsDatabase>& settings);
// The signed address of a reference; blocks on the credential store and, for some kinds,
// on their server. Never logs the address.
Result<std::string> resolve_source_address(std::string_view reference);

// What a play of `reference` fails with when its server no longer takes the stored sign-in
// (a token revoked or expired, a password changed): every track of that server is refused
// alike until the user signs in again, which the text asks for. The server's answer to the
// stream: its status (401, 403), or the document a Subsonic server refuses with under the
// status 200 (errors 40 and 44). Nothing for any other answer, which is the track's own.
// resolve_source_address fails with the same text where its source's request was refused so.
std::optional<std::string> refused_sign_in(std::string_view reference, long status, std::string_view document);

// Earlier versions stored the signed addresses themselves; such paths are rewritten with
// the rule every stored path follows (core/credential_free_path.hpp).
using ::mavelin::credential_free_path;
// A JSON text (the saved playlist) with credential_free_path applied to every string in
// it, written compact with the members in their order; nothing when no string changed or
// the text is no JSON.
std::optional<std::string> credential_free_json(std::string_view text);

}  // namespace mavelin::sources
