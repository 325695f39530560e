/*
 * Computes, separately for each axis, the smallest shift that puts a dragged frame on a nearby
 * edge. SnapTracker first cancels the effect of earlier snaps by rebuilding the rectangle from the
 * cursor; snap_proposed then derives the visible frame, gets the shift from snap_offset and moves
 * the window rectangle without resizing it.
 */
#include "shell/window_snap.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "core/log.hpp"

namespace mavelin::shell {

namespace {

struct Axis {
    std::int32_t best = 0;
    bool found = false;
    // Only a candidate in reach counts as found: one out of reach must not keep a
    // later, nearer edge from winning. An equal distance never replaces an earlier one.
    void offer(std::int32_t d, std::int32_t t) noexcept {
        if (std::abs(d) > t) return;
        if (!found || std::abs(d) < std::abs(best)) best = d;
        found = true;
    }
};

// On a tie the low edge wins: 6 and -6 give 6, while 6 and -4 give -4.
void work_area_axis(Axis& a, std::int32_t d_low, std::int32_t d_high, std::int32_t t) noexcept {
    bool low = std::abs(d_low) <= t, high = std::abs(d_high) <= t;
    if (low && high) {
        a.best = std::abs(d_high) < std::abs(d_low) ? d_high : d_low;
        a.found = true;
    } else if (low) {
        a.best = d_low;
        a.found = true;
    } else if (high) {
        a.best = d_high;
        a.found = true;
    }
}

}  // namespace

SnapShift snap_offset(const Rect& m, const Rect& a, std::span<const Rect> targets, std::int32_t t) noexcept {
    Axis h, v;
    // The work area goes first, so a window edge must be strictly nearer to replace it.
    work_area_axis(h, a.left - m.left, a.right - m.right, t);
    work_area_axis(v, a.top - m.top, a.bottom - m.bottom, t);
    for (const Rect& r : targets) {
        // Left and right edges matter only for a target whose vertical span, widened by t, meets
        // the frame's; abutting edges are offered before aligned ones and win ties.
        if (m.top < r.bottom + t && r.top < m.bottom + t) {
            h.offer(r.right - m.left, t);
            h.offer(r.left - m.right, t);
            h.offer(r.left - m.left, t);
            h.offer(r.right - m.right, t);
        }
        if (m.left < r.right + t && r.left < m.right + t) {
            v.offer(r.bottom - m.top, t);
            v.offer(r.top - m.bottom, t);
            v.offer(r.top - m.top, t);
            v.offer(r.bottom - m.bottom, t);
        }
    }
    return {h.found ? h.best : 0, v.found ? v.best : 0};
}

bool is_snap_target(const Rect& frame, bool visible, bool minimized) noexcept {
    return visible && !minimized && frame.width() > 40 && frame.height() > 20;
}

void SnapTracker::enter_size_move(Handle w) { ++states_[w].move_depth; }

void SnapTracker::exit_size_move(Handle w) {
    auto it = states_.find(w);
    if (it == states_.end()) return;
    if (it->second.move_depth <= 1)
        states_.erase(it);
    else
        --it->second.move_depth;
}

void SnapTracker::destroyed(Handle w) { states_.erase(w); }

Rect SnapTracker::follow_cursor(Handle w, std::optional<Point> cursor, Rect r) {
    if (!cursor) return r;
    auto [it, inserted] = states_.try_emplace(w);
    // A move seen without a prior enter gets depth 1, so a single exit removes its state.
    if (inserted) it->second.move_depth = 1;
    auto& st = it->second;
    if (st.anchor) {
        const auto& [c0, r0] = *st.anchor;
        std::int32_t w_ = r.width(), h_ = r.height();
        // With the anchor cursor at x 100 and its left edge at 50, a cursor at 130 gives left 80,
        // wherever the last snap put the window.
        r.left = cursor->x + (r0.left - c0.x);
        r.top = cursor->y + (r0.top - c0.y);
        r.right = r.left + w_;
        r.bottom = r.top + h_;
    } else {
        st.anchor = std::make_pair(*cursor, r);
    }
    return r;
}

Rect snap_proposed(const Rect& r, const Rect& w, const Rect& f, const Rect& work_area,
                   std::span<const Rect> targets) noexcept {
    // Frame and window edges can differ: with r.left 100, w.left 90 and f.left 97 the frame lands
    // at 107; a work area starting at 100 shifts it by -7, giving left 93.
    Rect m{f.left + (r.left - w.left), f.top + (r.top - w.top), f.right + (r.right - w.right),
           f.bottom + (r.bottom - w.bottom)};
    SnapShift s = snap_offset(m, work_area, targets, kSnapThreshold);
    return {r.left + s.dx, r.top + s.dy, r.right + s.dx, r.bottom + s.dy};
}

void install_window_snap(std::string_view label) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> logged;
    // Covers lookup and insert together, so concurrent calls for one label log once.
    std::lock_guard lock(mutex);
    if (logged.count(label)) return;
    logged.emplace(label);
    log::info("[snap] {}: the window system gives no frame bounds; snapping is left to the window manager", label);
}

}  // namespace mavelin::shell
