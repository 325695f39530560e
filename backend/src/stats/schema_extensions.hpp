#pragma once
// What another area keeps inside stats.db beside the store's own: tables with their
// triggers and added columns (the change feed), repairs of what earlier versions stored
// (paths that carried a remote source's credentials). Such an area registers its steps from
// a static initialiser in its own file, the way commands register, so every program that
// links the core opens the file with them; the store runs each step at its place in the
// opening and in the background build, and knows nothing of what they do. A step left
// empty is skipped.
#include <functional>
#include <vector>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

struct SchemaExtension {
    // Runs after the store's own migration, before its version repairs; idempotent. Logs
    // its own failures. With `defer` it may leave long work (a pass over every row) to
    // `finish`, as long as rows written meanwhile come out right.
    void (*migrate)(sqlite::Connection& conn, bool defer) = nullptr;
    // Whether `migrate` would find everything in place and change nothing. Any error
    // counts as not complete.
    bool (*is_complete)(sqlite::Connection& conn) noexcept = nullptr;
    // The first step of the background build: what `migrate` left. `stop` is asked between
    // its steps; an interrupted step stays for the next opening. Logs its own failures.
    void (*finish)(sqlite::Connection& conn, const std::function<bool()>& stop) = nullptr;
    // Runs at every opening right after the store's own version repairs. Logs its own
    // failures.
    void (*repair)(sqlite::Connection& conn) = nullptr;
};

// Adds an extension; they run in the order added. Meant for static initialisers.
bool add_schema_extension(const SchemaExtension& extension);
std::vector<SchemaExtension> schema_extensions();

}  // namespace mavelin::stats
