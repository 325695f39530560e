#pragma once
// The one message with which a device steers a paired device's player. Its JSON form is
// the command argument, the request body and the "remote:command" payload alike: "cmd"
// with the variant's tag, then the variant's fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace mavelin::peers {

namespace remote {
struct Toggle { bool operator==(const Toggle&) const = default; };
struct Play { bool operator==(const Play&) const = default; };
struct Pause { bool operator==(const Pause&) const = default; };
struct Next { bool operator==(const Next&) const = default; };
struct Prev { bool operator==(const Prev&) const = default; };
struct Seek { double position = 0; bool operator==(const Seek&) const = default; };
struct Volume { double volume = 0; bool operator==(const Volume&) const = default; };
struct Shuffle { bool on = false; bool operator==(const Shuffle&) const = default; };
struct Repeat { std::string mode; bool operator==(const Repeat&) const = default; };
struct Rate { std::string path; std::uint8_t stars = 0; bool operator==(const Rate&) const = default; };
struct PlayIndex { std::int64_t index = 0; bool operator==(const PlayIndex&) const = default; };
struct PlayPaths {
    std::vector<std::string> paths;
    std::string mode;
    bool operator==(const PlayPaths&) const = default;
};
}  // namespace remote

using RemoteCommand = std::variant<remote::Toggle, remote::Play, remote::Pause, remote::Next, remote::Prev,
                                   remote::Seek, remote::Volume, remote::Shuffle, remote::Repeat, remote::Rate,
                                   remote::PlayIndex, remote::PlayPaths>;

std::string serialize_remote_command(const RemoteCommand& command);
json remote_command_json(const RemoteCommand& command);
// A request body: one JSON value and nothing but white space after it. Throws
// mavelin::Error with the decoder's message.
RemoteCommand deserialize_remote_command(std::string_view text);
// An already parsed value (the command argument). Throws mavelin::Error.
RemoteCommand remote_command_from_json(const json& value);
// Nothing when the command passes, else the German message.
std::optional<std::string> validate_remote_command(const RemoteCommand& command);

}  // namespace mavelin::peers

// The command interface decodes the argument `command` through this.
namespace nlohmann {
template <>
struct adl_serializer<mavelin::peers::RemoteCommand> {
    static void to_json(mavelin::json& j, const mavelin::peers::RemoteCommand& c) {
        j = mavelin::peers::remote_command_json(c);
    }
    static void from_json(const mavelin::json& j, mavelin::peers::RemoteCommand& c) {
        c = mavelin::peers::remote_command_from_json(j);
    }
};
}  // namespace nlohmann
