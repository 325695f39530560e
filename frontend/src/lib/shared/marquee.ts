// The arithmetic of a scrolling line: whether its text overflows the box, and how far one
// turn of the loop moves.

/** A text wider than its box by no more than this stays still: rounding, not overflow. */
export const MARQUEE_SLACK_PX = 2;
/** About 40 px a second, and never a turn shorter than 4 s. */
export const MARQUEE_PX_PER_S = 40;
const MIN_TURN_S = 4;

export interface MarqueeLoop {
	scrolling: boolean;
	/** One copy of the text and its separator: where the second copy stands in for the first. */
	shift: number;
	seconds: number;
}

/**
 * The loop for the widths measured now. `separator` is 0 until the second copy is drawn; the
 * caller measures again once it is, and after every change of the text, its size or the box.
 */
export function marqueeLoop(box: number, copy: number, separator: number): MarqueeLoop {
	const scrolling = copy > box + MARQUEE_SLACK_PX;
	const shift = scrolling ? copy + separator : 0;
	return { scrolling, shift, seconds: Math.max(MIN_TURN_S, shift / MARQUEE_PX_PER_S) };
}
