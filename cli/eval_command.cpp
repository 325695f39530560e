#include "commands.hpp"

namespace mavelin::cli {

Result<void> run_eval_command(const Args&) { return fail("eval-recs: noch nicht enthalten"); }

}  // namespace mavelin::cli
