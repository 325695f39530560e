// A dialog moved by its title bar. The pointer is captured for the drag, so it goes on past the
// edges of the page (a frameless window's neighbours, the screen); the title bar must not go
// with it, or the dialog could no longer be moved back, and a dialog taller than what is left
// could no longer be saved.

/** How much of the title bar stays inside the page across, in pixels. */
export const TITLE_BAR_KEPT_PX = 48;

export interface Box {
	left: number;
	top: number;
	width: number;
	height: number;
}

/**
 * The offset for the pointer moved by (dx, dy) since the drag began, when the title bar stood at
 * `bar` with the offset `start`: the whole bar stays between the page's top and bottom, and at
 * least TITLE_BAR_KEPT_PX of it between its left and right edges (all of it when narrower).
 */
export function draggedOffset(
	start: { x: number; y: number },
	bar: Box,
	dx: number,
	dy: number,
	page: { width: number; height: number }
): { x: number; y: number } {
	const keep = Math.min(TITLE_BAR_KEPT_PX, bar.width);
	const leastDx = keep - (bar.left + bar.width);
	const mostDx = page.width - keep - bar.left;
	const leastDy = -bar.top;
	const mostDy = page.height - bar.height - bar.top;
	const within = (v: number, lo: number, hi: number) => (hi < lo ? lo : Math.min(hi, Math.max(lo, v)));
	return { x: start.x + within(dx, leastDx, mostDx), y: start.y + within(dy, leastDy, mostDy) };
}
