// The focus of every modal dialog, as an action on its card (`use:dialogFocus`): the dialog
// takes the focus when it opens, Tab and Shift+Tab go round inside it, a focus that lands
// outside (a click on the backdrop, a script) comes back, and on close the focus returns to
// the element that had it before. Only the newest open dialog holds the focus, so a dialog
// opened over another gives it back to the one below.
//
// A dialog can close beneath a newer one (the question shown over it stays): it leaves the
// focus where it is, and a dialog opened from inside it returns the focus to where it was
// opened from. One made anew in its place in the same turn (the tag editor made for the next
// track) takes its place beneath the newer one, with its opener.

const FOCUSABLE =
	'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

import { searchFieldKey } from './inputMethod';

interface OpenDialog {
	node: HTMLElement;
	/** Where the focus goes back to when the dialog closes. */
	opener: HTMLElement | null;
}

const stack: OpenDialog[] = [];
/** The place of a dialog closed beneath a newer one in this turn. */
let vacated: { at: number; opener: HTMLElement | null } | null = null;

function tabbable(node: HTMLElement): HTMLElement[] {
	return [...node.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
}

function focusInside(node: HTMLElement): void {
	// An element the dialog marks with `autofocus` first, else its first control, else the card.
	const first = node.querySelector<HTMLElement>('[autofocus]') ?? tabbable(node)[0];
	if (first) first.focus();
	else {
		if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
		node.focus();
	}
}

/** Whether the dialog is the newest open one, the one a key meant for dialogs belongs to. */
export const isNewestDialog = (node: HTMLElement): boolean => stack.at(-1)?.node === node;

/**
 * Where a key pressed while a modal dialog is open belongs: the newest dialog, also when the
 * focus has fallen out of it onto the page. A click on a dialog's text or padding leaves the
 * focus on the body, with no focusin to bring it back, and the window's keys took the arrow
 * read there for the volume, Delete for the playlist's rows under the dialog.
 */
export function keyTarget(target: EventTarget | null): EventTarget | null {
	const newest = stack.at(-1)?.node;
	return !newest || newest.contains(target as Node | null) ? target : newest;
}

/**
 * Whether the key goes to a search field that empties itself on Escape. The field does so
 * only after every listener has heard the key, so nothing marks it as taken: the licence
 * list's filter emptied and the dialog closed with the same press.
 */
function emptiesOnEscape(target: EventTarget | null): boolean {
	const el = target as { tagName?: unknown; type?: unknown; value?: unknown; readOnly?: unknown } | null;
	return typeof el?.tagName === 'string' && el.tagName.toUpperCase() === 'INPUT' && String(el.type).toLowerCase() === 'search' && !el.readOnly && typeof el.value === 'string' && el.value !== '';
}

/**
 * Whether `e` is the Escape that closes the dialog `node`: the newest one only (a group dialog
 * over the output picker closes alone), not one already taken (the question shown over it, a
 * control that used the key, a search field that empties itself), nor the Escape that drops
 * a word an input method is composing.
 */
export const closesDialog = (e: KeyboardEvent, node: HTMLElement | null | undefined): boolean =>
	searchFieldKey(e) === 'escape' && !e.defaultPrevented && !emptiesOnEscape(e.target) && !!node && isNewestDialog(node);

export function dialogFocus(node: HTMLElement) {
	let entry: OpenDialog;
	if (vacated && vacated.at < stack.length) {
		entry = { node, opener: vacated.opener };
		stack.splice(vacated.at, 0, entry);
		vacated = null;
	} else {
		entry = { node, opener: document.activeElement instanceof HTMLElement ? document.activeElement : null };
		stack.push(entry);
	}
	// After the dialog's own content has rendered (a view may fill it in the same tick).
	queueMicrotask(() => {
		if (isNewestDialog(node) && !node.contains(document.activeElement)) focusInside(node);
	});

	function onKey(e: KeyboardEvent): void {
		if (e.key !== 'Tab' || !isNewestDialog(node)) return;
		const items = tabbable(node);
		if (items.length === 0) {
			e.preventDefault();
			return;
		}
		const at = items.indexOf(document.activeElement as HTMLElement);
		const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
		e.preventDefault();
		items[next].focus();
	}
	function onFocusIn(e: FocusEvent): void {
		if (!isNewestDialog(node) || node.contains(e.target as Node)) return;
		focusInside(node);
	}
	document.addEventListener('keydown', onKey, true);
	document.addEventListener('focusin', onFocusIn);

	return {
		destroy() {
			document.removeEventListener('keydown', onKey, true);
			document.removeEventListener('focusin', onFocusIn);
			const i = stack.indexOf(entry);
			if (i < 0) return;
			stack.splice(i, 1);
			if (i < stack.length) {
				for (const above of stack.slice(i)) if (!above.opener || node.contains(above.opener)) above.opener = entry.opener;
				vacated = { at: i, opener: entry.opener };
				queueMicrotask(() => (vacated = null));
				return;
			}
			// Back to the opener while it is still on the page; else to the dialog below, if any.
			if (entry.opener?.isConnected) entry.opener.focus();
			else if (stack.length > 0) focusInside(stack[stack.length - 1].node);
		}
	};
}
