#pragma once
// The one rule for a path that may carry a remote server's credentials: the addresses a
// remote source signs for one play hold the user name, token, salt or API key in their
// query, and no such address is ever stored or shown. Text only: nothing is looked up.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin {

// A remote source's track as the program keeps it: "source://<kind>/<encoded track id>".
inline constexpr std::string_view kSourceScheme = "source://";

// "source://" + kind + "/" + the percent-encoded id.
std::string source_reference(std::string_view kind, std::string_view track_id);

// A Subsonic stream address becomes the reference of its track; any other http(s) address
// (the scheme in any letter case) loses its credential parameters ("u", "t", "s", "p",
// "api_key", "X-Plex-Token") and any user information before the host. Nothing for a path
// that carries none.
std::optional<std::string> credential_free_path(std::string_view path);

// A free text (an error's message) with the credentials it quotes written as "***": the
// values of secret-named query, form and JSON members and headers ("p", "t", "s" of a
// query, "password", "token", "sk", "api_key", "Authorization" and the like) and the password
// of an address's user information. Everything else stays as it was.
std::string credential_free_text(std::string_view text);

}  // namespace mavelin
