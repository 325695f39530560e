// Lists drawn as grids: one row in the tab order, the arrow keys move between rows, and
// within a row Left and Right walk from the row to the controls in its cells and back. The
// controls stay out of the tab order, so a long list costs one Tab stop, not one per button.

const ROW_STEPS: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 };

/** The row a navigation key moves to from `pos` in a list of `count` rows, or null for other keys. */
export function rowTarget(key: string, pos: number, count: number): number | null {
	if (count <= 0) return null;
	let to: number;
	if (key === 'Home') to = 0;
	else if (key === 'End') to = count - 1;
	else if (key in ROW_STEPS) to = pos + ROW_STEPS[key];
	else return null;
	return Math.max(0, Math.min(count - 1, to));
}

/**
 * The row in the tab order among the drawn rows `first`..`end` (end excluded): the last focused
 * one, else the preferred one (the playing track, the picked entry), else the first drawn.
 */
export function tabStop(focused: number, preferred: number, first: number, end: number): number {
	if (focused >= first && focused < end) return focused;
	return preferred >= first && preferred < end ? preferred : first;
}

/**
 * Left and Right within a row whose stops are the row (0) and its controls (1..count-1): the
 * stop to focus from `at`, or null when the key is another or the walk is at its end.
 */
export function cellTarget(key: string, at: number, count: number): number | null {
	const step = key === 'ArrowRight' ? 1 : key === 'ArrowLeft' ? -1 : 0;
	if (step === 0 || at < 0) return null;
	const to = at + step;
	return to >= 0 && to < count ? to : null;
}

const CONTROLS = 'button:not([disabled]), [role="button"], [role="checkbox"], a[href], input:not([disabled]), select:not([disabled])';

/**
 * Moves the focus within a grid row for Left and Right; true when the key was used. The
 * caller stops the event then, so that neither the row nor a shortcut acts on it.
 */
export function moveInRow(row: HTMLElement, e: KeyboardEvent): boolean {
	const stops = [row, ...row.querySelectorAll<HTMLElement>(CONTROLS)];
	const to = cellTarget(e.key, stops.indexOf(e.target as HTMLElement), stops.length);
	if (to === null) return false;
	stops[to].focus();
	e.preventDefault();
	e.stopPropagation();
	return true;
}

/**
 * The keys of a row in a grid whose rows each carry `data-pos`: Left and Right within the
 * row, the navigation keys to another row of `list`, Enter runs `enter`. A grid that draws
 * only the rows near the view passes `focus`, which brings a row into the drawn ones first.
 */
export function onGridRowKey(
	e: KeyboardEvent,
	pos: number,
	count: number,
	list: HTMLElement | undefined,
	enter: () => void,
	focus: (pos: number) => void = (to) => list?.querySelector<HTMLElement>(`[role="row"][data-pos="${to}"]`)?.focus()
): void {
	if (moveInRow(e.currentTarget as HTMLElement, e)) return;
	if (e.target !== e.currentTarget) return;
	const to = rowTarget(e.key, pos, count);
	if (to !== null) focus(to);
	else if (e.key === 'Enter') enter();
	else return;
	e.preventDefault();
	e.stopPropagation();
}
