// A menu's keys: Down and Up go to the item beside and round from the last to the first, Home
// and End to the first and last, and Escape or Tab close it. Tab keeps its own way on: the
// focus, back on the control the menu came from, moves from there to the next one, as from a
// menu a reader knows; left open, the menu stood behind the focus with its backdrop still
// taking the next click.

const STEPS: Record<string, number> = { ArrowDown: 1, ArrowUp: -1 };

/** The item a key moves to from `at` (-1: none focused) among `count`, 'close', or null for other keys. */
export function menuKey(key: string, at: number, count: number): number | 'close' | null {
	if (key === 'Escape' || key === 'Tab') return 'close';
	if (count <= 0) return null;
	if (key === 'Home') return 0;
	if (key === 'End') return count - 1;
	if (!(key in STEPS)) return null;
	return at < 0 ? 0 : (at + STEPS[key] + count) % count;
}
