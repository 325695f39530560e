#include <gtest/gtest.h>

#include <vector>

#include "shell/window_snap.hpp"

using namespace mavelin::shell;

namespace {
const Rect kWork{0, 0, 1920, 1040};
Rect at(int left, int top, int w = 400, int h = 300) { return {left, top, left + w, top + h}; }
}  // namespace

TEST(WindowSnap, OffsetRules) {
    struct Case {
        const char* what;
        Rect moving;
        std::vector<Rect> targets;
        SnapShift want;
    };
    const std::vector<Case> cases = {
        {"7 px from the work area's left edge lands on it", at(7, 500), {}, {-7, 0}},
        {"11 px away does not move", at(11, 500), {}, {0, 0}},
        {"exactly 10 px still snaps", at(10, 500), {}, {-10, 0}},
        {"right and bottom edges", at(1920 - 400 + 4, 1040 - 300 - 3), {}, {-4, 3}},
        {"a tie on the work area picks its left edge", Rect{5, 500, 1925, 600}, {}, {-5, 0}},
        {"the nearer of left and right wins", Rect{6, 500, 1923, 600}, {}, {-3, 0}},
        {"left edge against a target's right edge", at(808, 500), {at(400, 450)}, {-8, 0}},
        {"right edge against a target's left edge", at(400 - 400 + 900, 500), {at(1305, 450)}, {5, 0}},
        {"top against a target's bottom", at(600, 755), {at(500, 450)}, {0, -5}},
        {"axes snap independently: target horizontally, work area vertically", at(806, 4), {at(400, 0)}, {-6, -4}},
        {"no overlap on either axis (with the threshold) is ignored", at(820, 800), {at(400, 100)}, {0, 0}},
        {"9 px below a target counts as overlapping and snaps on both axes", at(806, 409), {at(400, 100)}, {-6, -9}},
        {"equal distance: the first target offered wins", at(805, 500), {at(400, 450), at(1210, 450)}, {-5, 0}},
        {"a nearer later target beats an earlier one", at(808, 500), {at(400, 450), at(1210, 450)}, {2, 0}},
        {"a target out of reach first does not block a nearer one", at(830, 500), {at(1300, 450), at(425, 450)}, {-5, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(snap_offset(c.moving, kWork, c.targets, kSnapThreshold), c.want) << c.what;
}

TEST(WindowSnap, Targets) {
    EXPECT_FALSE(is_snap_target(at(0, 0), false, false));
    EXPECT_FALSE(is_snap_target(at(0, 0), true, true));
    EXPECT_FALSE(is_snap_target(at(0, 0, 40, 100), true, false));
    EXPECT_FALSE(is_snap_target(at(0, 0, 100, 20), true, false));
    EXPECT_TRUE(is_snap_target(at(0, 0, 41, 21), true, false));
}

TEST(WindowSnap, VisibleFramesMeetBorderToBorder) {
    // Window rectangles carry a 7 px invisible border left, right and bottom.
    Rect other_frame = at(400, 300);           // right edge at 800
    Rect window{796, 300, 1210, 607};          // window rectangle, 7 px border left of the frame
    Rect frame{803, 300, 1203, 600};           // its visible frame: 3 px right of the other's edge
    Rect snapped = snap_proposed(window, window, frame, kWork, std::vector<Rect>{other_frame});
    EXPECT_EQ(snapped.left + 7, other_frame.right);  // frames touch, no gap of the border
    EXPECT_EQ(snapped.width(), window.width());
}

TEST(WindowSnap, MovesFollowTheCursorSoASnapCanBeLeft) {
    SnapTracker t;
    const SnapTracker::Handle w = 1;
    t.enter_size_move(w);
    Rect start = at(100, 100);
    // The first WM_MOVING only anchors.
    EXPECT_EQ(t.follow_cursor(w, Point{150, 110}, start), start);
    // The window was snapped elsewhere meanwhile; the proposal is rebuilt from the cursor.
    Rect snapped_somewhere = at(7, 100);
    Rect next = t.follow_cursor(w, Point{170, 110}, snapped_somewhere);
    EXPECT_EQ(next, at(120, 100));
    // Without a cursor position the proposal stays.
    EXPECT_EQ(t.follow_cursor(w, std::nullopt, snapped_somewhere), snapped_somewhere);
    // Nested loops: the state lives until the outer one ends.
    t.enter_size_move(w);
    t.exit_size_move(w);
    EXPECT_TRUE(t.tracking(w));
    t.exit_size_move(w);
    EXPECT_FALSE(t.tracking(w));
    // A WM_MOVING without a preceding enter creates the state, which a destroy removes.
    t.follow_cursor(2, Point{0, 0}, start);
    EXPECT_TRUE(t.tracking(2));
    t.destroyed(2);
    EXPECT_FALSE(t.tracking(2));
}
