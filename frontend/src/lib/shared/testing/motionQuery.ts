import { vi } from 'vitest';
import { REDUCED_MOTION_QUERY } from '../motion';

/**
 * Stands in for the system's reduced-motion setting: `matchMedia` answers the query with
 * `reduce`, and `set` changes it while the program runs, telling every listener as the
 * browser does. Other queries match nothing. Undo with `vi.unstubAllGlobals()`.
 */
export function stubReducedMotion(reduce: boolean) {
	const listeners = new Set<() => void>();
	const query = {
		get matches() {
			return reduce;
		},
		addEventListener: (_: 'change', fn: () => void) => void listeners.add(fn),
		removeEventListener: (_: 'change', fn: () => void) => void listeners.delete(fn)
	};
	vi.stubGlobal('matchMedia', (q: string) => (q === REDUCED_MOTION_QUERY ? query : { matches: false }));
	return {
		set(next: boolean) {
			reduce = next;
			for (const fn of [...listeners]) fn();
		},
		listening: () => listeners.size
	};
}
