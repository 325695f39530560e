// "report" needs the listening report's builder and renderer, which this build does not
// contain yet; the command says so instead of writing anything.
#include "commands.hpp"

namespace mavelin::cli {

Result<void> run_report_command(const Args&) {
    return fail("report: der Hörbericht ist in dieser Version noch nicht enthalten");
}

}  // namespace mavelin::cli
