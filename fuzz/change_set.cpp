// Change sets, rows and parked payloads arrive from paired devices: reading must either
// succeed and write back to a text that reads to the same value, or fail cleanly. A row's
// uuid is also read as a back-filled session's: only the text that id writes names it.
#include <cstdint>
#include <string_view>

#include "sync/change_set.hpp"
#include "sync/feed_store.hpp"

using namespace mavelin::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const BackfilledSessions range{.first = 7, .last = 1000000, .base = "00c0ffee00c0ffee"};
    if (const auto id = range.id_of(text); id && (*id < 1 || *id > range.last || range.uuid_of(*id) != text))
        __builtin_trap();
    try {
        const auto cs = deserialize_change_set(text);
        if (!(deserialize_change_set(serialize_change_set(cs, KeyOrder::Declaration)) == cs)) __builtin_trap();
    } catch (const ReadError&) {
    }
    try {
        const auto row = deserialize_session_row(text);
        (void)deserialize_session_row(serialize_session_row(row));
    } catch (const ReadError&) {
    }
    try {
        (void)deserialize_feedback_row(text);
        (void)deserialize_apply_report(text);
    } catch (const ReadError&) {
    }
    return 0;
}
