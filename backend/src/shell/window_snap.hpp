#pragma once
// Window snapping: while a window is dragged, its visible frame snaps to the edges of the
// monitor's work area and of the program's other visible windows within 10 pixels. The
// arithmetic is pure and platform-free; a window system that reports move-loop messages
// and frame bounds feeds it through SnapTracker. Where the window system gives no frame
// bounds (X11 and Wayland moves belong to the compositor) the hook only logs.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace mavelin::shell {

// Screen rectangle: left/top inclusive, right/bottom exclusive.
struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t width() const noexcept { return right - left; }
    std::int32_t height() const noexcept { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Point {
    std::int32_t x = 0, y = 0;
};

struct SnapShift {
    std::int32_t dx = 0, dy = 0;
    bool operator==(const SnapShift&) const = default;
};

inline constexpr std::int32_t kSnapThreshold = 10;

// The shift that brings the moving frame's nearest edges onto the work area's or a
// target's edges within `threshold`; 0 on an axis with no edge in reach.
SnapShift snap_offset(const Rect& moving, const Rect& work_area, std::span<const Rect> targets,
                      std::int32_t threshold) noexcept;

// Whether another window's frame counts as a snap target.
bool is_snap_target(const Rect& frame, bool visible, bool minimized) noexcept;

// Per-window move state of one thread's windows, keyed by the native handle.
class SnapTracker {
public:
    using Handle = std::uintptr_t;

    void enter_size_move(Handle w);
    void exit_size_move(Handle w);
    void destroyed(Handle w);
    // WM_MOVING: rebuilds the proposed rectangle from the cursor and the anchor so the
    // window follows the cursor rather than its last snapped place.
    Rect follow_cursor(Handle w, std::optional<Point> cursor, Rect proposed);
    bool tracking(Handle w) const { return states_.count(w) != 0; }

private:
    struct State {
        std::uint32_t move_depth = 0;
        std::optional<std::pair<Point, Rect>> anchor;
    };
    std::unordered_map<Handle, State> states_;
};

// The whole WM_MOVING step after the anchor: the proposed window rectangle R, the
// window's current window rectangle W and frame rectangle F give the visible frame at
// the proposed place; the result is R shifted by the snap.
Rect snap_proposed(const Rect& proposed, const Rect& window_rect, const Rect& frame_rect, const Rect& work_area,
                   std::span<const Rect> targets) noexcept;

// The page-load hook's installation for the window `label`. Without frame bounds from
// the window system it logs once per window and does nothing else.
void install_window_snap(std::string_view label);

}  // namespace mavelin::shell
