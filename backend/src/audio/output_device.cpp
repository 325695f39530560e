#include "audio/output_device.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"

namespace mavelin::audio {

std::shared_ptr<Sink> AudioOutput::new_sink() {
    auto sink = std::make_shared<Sink>();
    mixer_->add(sink);
    return sink;
}

void AudioOutput::report_stream_error(std::string_view error, bool gone) noexcept {
    log::error_line(fmt::format("[Audio] output stream error: {}", error));
    if (gone) lost_.store(true, std::memory_order_release);
}

std::unique_ptr<AudioOutput> open_default_output(OutputBackend& backend) {
    try {
        return backend.open(nullptr);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Failed to create audio output: {}", e.what()));
    }
}

std::unique_ptr<AudioOutput> open_output_device(OutputBackend& backend, const std::optional<std::string>& name) {
    if (!name || name->empty()) return open_default_output(backend);
    std::vector<std::string> names;
    try {
        names = backend.device_names();
    } catch (const std::exception&) {
        names.clear();  // as if no device matched
    }
    for (const auto& n : names) {
        if (n != *name) continue;
        try {
            return backend.open(&n);
        } catch (const std::exception& e) {
            throw Error(fmt::format("Failed to open device '{}': {}", *name, e.what()));
        }
    }
    log::error("[Audio] Output device '{}' not found, using default", *name);
    return open_default_output(backend);
}

}  // namespace mavelin::audio
