// The one virtual window of a long list of fixed-height rows: which rows to draw and the
// spacers above and below that keep the scroll range. Each view picks its own threshold and
// overscan.

export interface RowWindow {
	first: number;
	end: number;
	above: number;
	below: number;
}

/**
 * The rows to draw of `count` rows of height `rowH`, seen from `scrollTop` (relative to the
 * first row) over `viewport` pixels, with `overscan` rows either side. Below `from` rows every
 * row is drawn.
 */
export function rowWindow(count: number, scrollTop: number, viewport: number, rowH: number, from: number, overscan: number): RowWindow {
	if (count < from) return { first: 0, end: count, above: 0, below: 0 };
	const first = Math.min(count, Math.max(0, Math.floor(scrollTop / rowH) - overscan));
	const end = Math.min(count, Math.ceil((scrollTop + viewport) / rowH) + overscan);
	return { first, end: Math.max(first, end), above: first * rowH, below: Math.max(0, count - end) * rowH };
}
