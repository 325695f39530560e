/*
 * Runs check_export_target over a table of targets, expecting local absolute paths to pass and
 * everything else to yield an error quoting the target.
 */
#include <gtest/gtest.h>

#include "stats/export_target.hpp"

namespace mavelin {
namespace {

TEST(ExportTarget, AcceptsLocalAbsolutePathsAndNamesRefusedTargetsAsSent) {
    struct Case {
        const char* target;
        bool accepted;
    };
    const Case cases[] = {
        {"/home/u/ratings.csv", true},
        {"  /home/u/ratings.csv\u00a0", true},  // trimmed for the test only
        {"\u3000/srv/export/", true},
        {"ratings.csv", false},
        {"./ratings.csv", false},
        {"", false},
        {"   ", false},
        {"content://com.android.providers/document/1", false},
        {"C:\\Musik\\ratings.csv", false},
        {"https://example.invalid/x.csv", false},
    };
    for (const auto& c : cases) {
        auto r = check_export_target(c.target);
        EXPECT_EQ(r.ok(), c.accepted) << c.target;
        // The message quotes c.target untrimmed: three blanks must come back as three.
        if (!r.ok())
            EXPECT_EQ(r.error(), std::string("Ungültiges Exportziel: „") + c.target +
                                     "“ — bitte einen Ordner bzw. eine Datei auswählen.");
    }
}

}  // namespace
}  // namespace mavelin
