#pragma once
// Every text of the index that belongs to this particular back end, front end and
// build lives here, so the scan, the extraction and the documents cannot drift
// apart when one of them changes (a renamed folder, another emit helper, a new
// build command).
#include <string_view>

namespace ipcindex::texts {

// The repository folder that holds the back end; its "src" is the scanned root.
inline constexpr std::string_view kBackendFolder = "backend";
// The extension of the back end's source files, without the dot (case-sensitive).
inline constexpr std::string_view kSourceExtension = "cpp";
// The back-end folder and "src" as seen from the repository root, with a closing
// slash: the stem of every link in the documents, whichever root the run used.
inline constexpr std::string_view kSourcePrefix = "backend/src/";

// A line whose trimmed text begins with this opens a command (options in
// parentheses after it are allowed).
inline constexpr std::string_view kCommandMarker = "[[mavelin::command";
// The marker as the documents show it, with its closing brackets.
inline constexpr std::string_view kMarkerShown = "[[mavelin::command]]";
// Opens other attributes; a line of attributes alone is passed over above and below a
// marker.
inline constexpr std::string_view kAttributeOpening = "[[";
// The word that introduces every command body (`auto name(args) -> Result<...>`).
inline constexpr std::string_view kFunctionKeyword = "auto";

inline constexpr std::string_view kShellName = "GTK/WebKitGTK shell";
inline constexpr std::string_view kLanguageName = "C++";
inline constexpr std::string_view kLanguageTag = "cpp";
inline constexpr std::string_view kEmitCallShown = "app.emit(name, payload)";
inline constexpr std::string_view kListenCallShown = "listen<T>(name, handler)";
inline constexpr std::string_view kEventModule = "$lib/shared/ipc";

// Builds and runs the tool from the repository root.
inline constexpr std::string_view kRunCommand = "ninja -C build ipcindex && ./build/bin/ipcindex";

// The names of folders the walk never enters, at any depth.
inline constexpr std::string_view kSkippedFolders[] = {"bin", "target"};

}  // namespace ipcindex::texts
