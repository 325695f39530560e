import { get, readable, type Readable } from 'svelte/store';

/** The same query the global style sheet shrinks its transitions and animations under. */
export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

type Query = Pick<MediaQueryList, 'matches'> & {
	addEventListener?: (type: 'change', fn: () => void) => void;
	removeEventListener?: (type: 'change', fn: () => void) => void;
};

/**
 * Whether the user asked the system for less motion, followed while the program runs: a
 * change of the setting reaches what moves by script (the meter, smooth scrolls) at once, as
 * it reaches the style sheet.
 */
export const reducedMotion: Readable<boolean> = readable(false, (set) => {
	const query = (globalThis as { matchMedia?: (q: string) => Query }).matchMedia?.(REDUCED_MOTION_QUERY);
	if (!query) return;
	const take = () => set(Boolean(query.matches));
	take();
	query.addEventListener?.('change', take);
	return () => query.removeEventListener?.('change', take);
});

/** How a scroll the program makes on its own moves: smoothly, unless less motion is asked. */
export const scrollMotion = (): ScrollBehavior => (get(reducedMotion) ? 'instant' : 'smooth');
