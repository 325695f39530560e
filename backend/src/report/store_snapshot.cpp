#include "report/store_snapshot.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"

namespace mavelin::report {

std::vector<stats::StatsDatabase> open_snapshot_readers(const stats::StatsDatabase& shared, std::size_t n) noexcept {
    try {
        const auto file = shared.locked([](stats::Connection& c) -> std::optional<std::string> {
            auto st = c.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
            if (!st.step() || st.type(0) != sqlite::ColumnType::Text) return std::nullopt;
            return st.text(0);
        });
        if (!file || file->empty()) return {};

        std::vector<sqlite::Connection> conns;
        conns.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto c = sqlite::Connection::open(*file, {.read_only = true, .create = false, .pragmas = false});
            // The whole file mapped: the sections scan large indexes once, and a fresh
            // connection's page cache would read them page by page; with the map a small
            // cache is enough. The schema is read here, not under the shared lock below.
            c.exec("PRAGMA mmap_size = 2147418112; PRAGMA cache_size = -256; PRAGMA temp_store = MEMORY");
            c.query_int("SELECT COUNT(*) FROM sqlite_master");
            conns.push_back(std::move(c));
        }
        // A read transaction's state is fixed by its first read: all of them here, with no
        // write of ours in between.
        shared.locked([&](stats::Connection&) {
            for (auto& c : conns) {
                c.exec("BEGIN");
                c.query_int("SELECT 1 FROM sqlite_master LIMIT 1");
            }
        });

        std::vector<stats::StatsDatabase> readers;
        readers.reserve(n);
        for (auto& c : conns) readers.emplace_back(std::make_shared<sqlite::Database>(std::move(c)));
        return readers;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace mavelin::report

namespace mavelin::report {

ReportPredictor::ReportPredictor(ml::MusicPredictor& program, const stats::StatsDatabase* reader) : program_(program) {
    if (!reader) return;
    try {
        program_.transitions_refreshed_at().locked([&](auto& at) { refreshed_at_ = at; });
        // Transitions still fresh are scored as the program's predictor would score them,
        // so they come along; stale ones are refilled on the report's connection. Taking
        // the lock also checks it: a poisoned one is the program predictor's failure to give.
        ml::TransitionMap fresh;
        program_.transitions().locked([&](const ml::TransitionMap& map) {
            if (refreshed_at_) fresh = map;
        });
        // The feature store stays the program's: not owned here.
        local_ = std::make_unique<ml::MusicPredictor>(
            std::make_shared<stats::StatsDatabase>(*reader),
            std::shared_ptr<ml::SharedFeatureStore>(std::shared_ptr<void>(), &program_.features()));
        local_->set_scoring_weights(program_.current_weights());
        local_->transitions().locked([&](ml::TransitionMap& map) { map.swap(fresh); });
        local_->transitions_refreshed_at().locked([&](auto& at) { at = refreshed_at_; });
    } catch (const std::exception&) {
        local_.reset();
    }
}

ReportPredictor::~ReportPredictor() = default;

ml::MusicPredictor& ReportPredictor::get() noexcept { return local_ ? *local_ : program_; }

void ReportPredictor::hand_back() noexcept {
    if (!local_) return;
    try {
        std::optional<std::chrono::steady_clock::time_point> refilled_at;
        local_->transitions_refreshed_at().locked([&](auto& at) { refilled_at = at; });
        if (!refilled_at || refilled_at == refreshed_at_) return;
        ml::TransitionMap refilled;
        local_->transitions().locked([&](ml::TransitionMap& map) { refilled.swap(map); });
        program_.transitions().locked([&](ml::TransitionMap& map) { map.swap(refilled); });
        program_.transitions_refreshed_at().locked([&](auto& at) { at = refilled_at; });
    } catch (const std::exception&) {
        // A lock poisoned meanwhile: the program's predictor refills on its next run.
    }
}

}  // namespace mavelin::report
