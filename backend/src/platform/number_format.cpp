/*
 * Resets just the numeric category of the process-wide C locale.
 */
#include "platform/number_format.hpp"

#include <clocale>

namespace mavelin::platform {

void keep_c_number_format() noexcept { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace mavelin::platform
