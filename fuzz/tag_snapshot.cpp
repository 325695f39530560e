// The change log's snapshots are read back by the undo, and the log may come from an
// imported stats.db: any text is refused with an error or read as a snapshot whose
// written form reads back as the same snapshot.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "integrations/tag_writer.hpp"

namespace {
bool same(const mavelin::integrations::TagSnapshot& a, const mavelin::integrations::TagSnapshot& b) {
    return a.title == b.title && a.artist == b.artist && a.album == b.album && a.year == b.year &&
           a.track_number == b.track_number && a.genre == b.genre && a.items == b.items;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::integrations;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TagSnapshot read;
    try {
        read = parse_snapshot(text);
    } catch (const mavelin::Error&) {
        return 0;
    }
    try {
        if (!same(parse_snapshot(snapshot_text(read)), read)) std::abort();
    } catch (const mavelin::Error&) {
        std::abort();
    }
    return 0;
}
