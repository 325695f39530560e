// Rule trees arrive from the page (an unsaved definition) and from stored rows that another
// device may have written: any bytes are refused with an error or read as a tree, whose
// written form reads back the same; whatever compiles prepares on the statistics schema and
// binds every parameter it names.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <sqlite3.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_decode.hpp"
#include "lib/sqlite/folded_like.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "playlists/smart_playlists.hpp"
#include "stats/stats_schema.hpp"

namespace {

mavelin::sqlite::Connection& schema() {
    static mavelin::sqlite::Connection conn = [] {
        auto c = mavelin::sqlite::Connection::open(":memory:", {.pragmas = false});
        mavelin::stats::create_and_migrate(c);
        mavelin::sqlite::define_fold_case(c);  // as the evaluation defines it
        return c;
    }();
    return conn;
}

void prepare_compiled(const mavelin::playlists::SmartPlaylist& sp) {
    auto compiled = mavelin::playlists::compile_to_sql(sp);
    if (!compiled) return;
    const auto& q = compiled.value();
    if (q.params.size() > mavelin::playlists::kMaxQueryParams) std::abort();
    try {
        auto st = schema().prepare(q.sql);
        for (std::size_t i = 0; i < q.params.size(); ++i)
            std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, q.params[i]);
        // Each placeholder the text names must have been bound: none beyond the list.
        if (sqlite3_bind_parameter_count(st.raw()) != static_cast<int>(q.params.size())) std::abort();
        (void)st.step();
    } catch (const mavelin::Error&) {
        std::abort();  // a compiled query always prepares
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mavelin::json value;
    try {
        value = mavelin::parse_strict(text);
    } catch (const mavelin::Error&) {
        return 0;
    }
    // As a stored tree.
    try {
        auto node = mavelin::playlists::decode_rule_node(value);
        const std::string written = mavelin::playlists::encode_rule_node(node);
        auto again = mavelin::playlists::decode_rule_node_text(written);
        if (mavelin::playlists::encode_rule_node(again) != written) std::abort();
        mavelin::playlists::SmartPlaylist sp;
        sp.rules = std::move(node);
        sp.order_by = "random";
        prepare_compiled(sp);
    } catch (const mavelin::Error&) {
    }
    // As a whole definition, in either form.
    mavelin::playlists::SmartPlaylist sp;
    if (!mavelin::decode_value(value, sp)) prepare_compiled(sp);
    return 0;
}
