#pragma once
// The audio hash: a cheap content identity of a track file that survives renames and
// moves, and the key under which paired devices exchange counters. 64-bit FNV-1a over one
// block near the end of the file, written as 16 lower-case hex digits, "_" and the size.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::sqlite {
class Connection;
}

namespace mavelin::stats {

// Reads at most 64 KiB; never throws. None for files below 4096 bytes, unreadable files,
// a block whose reading fails part-way and reads shorter than 512 bytes.
std::optional<std::string> compute_audio_hash(std::string_view path) noexcept;

// Whether `hash` (an audio hash, or only its part before the "_") is that of a block holding
// one byte value throughout: the digital silence that ends many WAV and AIFF tracks, or a
// zero-filled pad. Every file that ends so has it, whichever song it holds. Computes its
// table on first use (thread-safe); never throws.
bool audio_hash_of_uniform_block(std::string_view hash) noexcept;

// Defines uniform_block_hash(hash) on `conn` (once): 1 where audio_hash_of_uniform_block
// holds, so that a statement grouping rows by their hash can leave such groups apart.
inline constexpr const char* kUniformBlockHashFunction = "uniform_block_hash";
void define_uniform_block_hash(sqlite::Connection& conn);

// The hashes held by more than one statistics row that name one recording each: every hash
// shared but a uniform block's, whose rows are as many songs as there are files here. A
// statement that reads it needs define_uniform_block_hash on its connection.
#define MAVELIN_RECORDING_COPY_HASHES                                                              \
    "(SELECT audio_hash FROM track_stats WHERE audio_hash IS NOT NULL GROUP BY audio_hash HAVING " \
    "COUNT(*) > 1 AND NOT uniform_block_hash(audio_hash))"

// The recording a row's audio hash names where the row is one of its copies, else NULL:
// the key under which what reads the copies of one song takes it once.
#define MAVELIN_RECORDING_OF(hash_column) \
    "CASE WHEN " hash_column " IN " MAVELIN_RECORDING_COPY_HASHES " THEN " hash_column " END"

// The condition that narrows a statement's rows of one audio hash to those of paired
// devices, servers and phones: of a uniform block's hash, the only copies it can tell.
inline constexpr const char* kOnlyRemoteCopies = " AND instr(path, '://') > 0";

// The final component of a path (after the last '/' or '\', a trailing separator
// ignored); nullopt when there is none, it is "." or "..", or it is not valid UTF-8, and for
// a remote source's "source://" reference, which names a server's track by its id.
std::optional<std::string> path_file_name(std::string_view path);

}  // namespace mavelin::stats
