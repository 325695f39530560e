/*
 * Opens outputs through an OutputBackend and attaches sinks to an output's mixer. A missing or
 * empty device name leads to the default device, as does a name the backend does not list. Backend
 * failures come back as a Result from open_default_output, but as a thrown Error from
 * open_output_device.
 */
#include "audio/output_device.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"

namespace mavelin::audio {

// The mixer and the caller share ownership: render drops a stopped sink from the mixer, while the
// caller's pointer keeps the object alive.
std::shared_ptr<Sink> AudioOutput::new_sink() {
    auto sink = std::make_shared<Sink>();
    mixer_->add(sink);
    return sink;
}

void AudioOutput::report_stream_error(std::string_view error, bool gone) noexcept {
    log::error_line(fmt::format("[Audio] output stream error: {}", error));
    // Nothing here clears the flag again, so a later error with `gone` false leaves an output
    // marked lost.
    if (gone) lost_.store(true, std::memory_order_release);
}

Result<std::unique_ptr<AudioOutput>> open_default_output(OutputBackend& backend) {
    // A null name asks the backend for its default device.
    auto opened = backend.open(nullptr);
    if (!opened) return fail(fmt::format("Failed to create audio output: {}", opened.error()));
    return opened;
}

namespace {
std::unique_ptr<AudioOutput> default_or_throw(OutputBackend& backend) {
    auto opened = open_default_output(backend);
    if (!opened) throw Error(opened.error());
    return std::move(opened).value();
}
}  // namespace

bool output_device_listed(OutputBackend& backend, const std::optional<std::string>& name) noexcept {
    if (!name || name->empty()) return false;
    try {
        for (const auto& n : backend.device_names())
            if (n == *name) return true;
    } catch (const std::exception&) {
    }
    // A listing that throws ends here too, so it counts as "not listed".
    return false;
}

std::unique_ptr<AudioOutput> open_output_device(OutputBackend& backend, const std::optional<std::string>& name,
                                                bool* stand_in) {
    if (stand_in) *stand_in = false;
    if (!name || name->empty()) return default_or_throw(backend);
    std::vector<std::string> names;
    try {
        names = backend.device_names();
    } catch (const std::exception&) {
        names.clear();  // as if no device matched
    }
    for (const auto& n : names) {
        if (n != *name) continue;
        auto opened = backend.open(&n);
        // Only an unlisted name falls back to the default; a listed device that will not open
        // throws.
        if (!opened) throw Error(fmt::format("Failed to open device '{}': {}", *name, opened.error()));
        return std::move(opened).value();
    }
    log::error("[Audio] Output device '{}' not found, using default", *name);
    auto opened = default_or_throw(backend);
    // Set after the default has opened, so a throw leaves it false.
    if (stand_in) *stand_in = true;
    return opened;
}

}  // namespace mavelin::audio
