/*
 * Walks a chain of output backends, gathering thrown exceptions and failed results alike into one
 * error text. Listing and opening each start again at the head of the chain and remember nothing
 * between calls. A named device is looked up in each backend's own list before its open is tried.
 */
#include "audio/fallback_output.hpp"

#include <algorithm>

#include "audio/alsa_output.hpp"
#include "audio/pulse_output.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

namespace {
void add_error(std::string& all, std::string_view e) {
    if (!all.empty()) all += " / ";
    all += e;
}
void add_error(std::string& all, const std::exception& e) { add_error(all, std::string_view(e.what())); }

// A backend's open, with anything it throws beside its own failures counted as one.
Result<std::unique_ptr<AudioOutput>> open_in(OutputBackend& b, const std::string* device_name) {
    try {
        return b.open(device_name);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
}  // namespace

std::vector<std::string> FallbackBackend::device_names() {
    std::string errors;
    for (auto& b : chain_) {
        try {
            // An empty list counts as an answer too, so later backends are not asked.
            return b->device_names();
        } catch (const std::exception& e) {
            add_error(errors, e);
        }
    }
    throw Error(errors.empty() ? std::string("no output backend") : errors);
}

Result<std::unique_ptr<AudioOutput>> FallbackBackend::open(const std::string* device_name) {
    std::string errors;
    for (auto& b : chain_) {
        if (!device_name) {
            auto opened = open_in(*b, nullptr);
            if (opened) return opened;
            add_error(errors, opened.error());
            continue;
        }
        std::vector<std::string> names;
        try {
            names = b->device_names();
        } catch (const std::exception& e) {
            add_error(errors, e);
            continue;  // this backend is not there at all
        }
        // Errors gathered from earlier backends are dropped here, whether this open works or
        // fails.
        if (std::find(names.begin(), names.end(), *device_name) != names.end()) return open_in(*b, device_name);
    }
    // The text is empty when every backend listed its devices and none had the name; if one threw
    // while listing, its text is returned instead.
    return fail(errors.empty() ? std::string("no such device") : errors);
}

std::shared_ptr<OutputBackend> system_output_backend() {
    static auto backend = std::make_shared<FallbackBackend>(std::vector<std::shared_ptr<OutputBackend>>{
        std::make_shared<PulseBackend>(), std::make_shared<AlsaBackend>()});
    return backend;
}

}  // namespace mavelin::audio
