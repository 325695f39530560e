#pragma once
// The process's number format. GTK takes the user's locale for the whole process at its
// start, number format included: under a German one the C and C++ conversions (strtod,
// std::stod, std::to_string, printf, and the decoders' option texts that go through them)
// would read and write "0,5", while every file, peer and protocol this program speaks
// writes "0.5". The texts of the user's language stay in force.
namespace mavelin::platform {

// Puts the C number format back in force (LC_NUMERIC "C"); the other parts of the locale
// stay. Call it right after the toolkit set the locale, before any thread starts.
void keep_c_number_format() noexcept;

}  // namespace mavelin::platform
