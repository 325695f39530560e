// Where the keyboard focus goes when an entry of a short list (a settings row, a chip) is
// taken out with its own button: the button went with the entry, and a focus left on the
// page would start the next Tab from the top. It goes to the entry now in its place, else
// to the one before, else to the list's add control.

/** The place to focus among the `left` entries once the one at `at` is gone; -1 for none. */
export const placeAfterRemoval = (at: number, left: number): number => (left <= 0 || at < 0 ? -1 : Math.min(at, left - 1));

/** Whether the focus went with what was taken out: it is on the page itself, or on nothing. */
export function focusLost(): boolean {
	const now = document.activeElement;
	return !now || now === document.body || (now as Node).isConnected === false;
}

/**
 * Run after the entry at `at` has left the page: when the focus was lost with it, focuses the
 * element `selector` of the neighbour in `list`, else `fallback`. A focus the user already
 * moved elsewhere is left alone.
 */
export function focusAfterRemoval(list: ParentNode | null | undefined, selector: string, at: number, fallback: HTMLElement | null | undefined): void {
	if (!focusLost()) return;
	const items = list ? [...list.querySelectorAll<HTMLElement>(selector)] : [];
	const place = placeAfterRemoval(at, items.length);
	(place >= 0 ? items[place] : fallback)?.focus();
}
