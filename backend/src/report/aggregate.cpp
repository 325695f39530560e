#include "report/aggregate.hpp"

#include "ml/predictor.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::report {

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor, const ReportProgress& progress) {
    (void)db;
    (void)predictor;
    (void)progress;
    ReportData data;
    data.generated_at = rfc3339_utc(now_utc());
    return data;
}

}  // namespace mavelin::report
