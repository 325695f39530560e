#pragma once
// The test every user-chosen export target passes before anything is written: the
// ratings CSV, the rated-track export, the database export and the files the web view
// writes for the user.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mavelin {

// Succeeds when `target`, trimmed of Unicode white space at both ends, is a local
// absolute path; otherwise fails with the user-facing text naming the target as sent.
// The trimmed form serves only this test: callers go on with the target as sent.
Result<void> check_export_target(std::string_view target);

// The refusal's text for `target`, for callers that refuse a target for a reason of
// their own after it passed the test.
std::string export_target_refusal(std::string_view target);

}  // namespace mavelin
