import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A page enough for the focus: elements in a tree, which one has the focus, and the focusin
// the dialogs listen to.
class El {
	children: El[] = [];
	parent: El | null = null;
	tabIndex = 0;
	constructor(
		readonly name: string,
		parent: El | null = null
	) {
		if (parent) (this.parent = parent).children.push(this);
	}
	get isConnected(): boolean {
		let e: El | null = this;
		while (e.parent) e = e.parent;
		return e === page.body;
	}
	contains(o: unknown): boolean {
		for (let e = o as El | null; e; e = e.parent) if (e === this) return true;
		return false;
	}
	focus(): void {
		if (!this.isConnected) return;
		page.activeElement = this;
		for (const fn of page.focusin) fn({ target: this });
	}
	querySelectorAll(): El[] {
		return this.children.flatMap((c) => [c, ...c.querySelectorAll()]);
	}
	querySelector(): null {
		return null;
	}
	getClientRects(): object[] {
		return [{}];
	}
	hasAttribute(): boolean {
		return true;
	}
	remove(): void {
		this.parent?.children.splice(this.parent.children.indexOf(this), 1);
		this.parent = null;
		if (!page.activeElement.isConnected) page.activeElement = page.body;
	}
}

const page = {
	body: new El('body'),
	activeElement: null as unknown as El,
	focusin: new Set<(e: { target: El }) => void>(),
	addEventListener(type: string, fn: (e: { target: El }) => void) {
		if (type === 'focusin') page.focusin.add(fn);
	},
	removeEventListener(type: string, fn: (e: { target: El }) => void) {
		page.focusin.delete(fn);
	}
};

const settle = () => new Promise<void>((r) => setTimeout(r, 0));
const focused = () => page.activeElement.name;

/** A dialog card with the controls named, put on the page and taking the focus as it opens. */
async function open(dialogFocus: (n: HTMLElement) => { destroy(): void }, name: string, controls: string[]) {
	const card = new El(name, page.body);
	const els = Object.fromEntries(controls.map((c) => [c, new El(c, card)]));
	const action = dialogFocus(card as unknown as HTMLElement);
	await settle();
	return {
		els,
		close: () => {
			action.destroy();
			card.remove();
		}
	};
}

describe('the focus of dialogs', () => {
	let dialogFocus: typeof import('./dialogFocus').dialogFocus;
	let closesDialog: typeof import('./dialogFocus').closesDialog;
	let keyTarget: typeof import('./dialogFocus').keyTarget;
	beforeEach(async () => {
		vi.resetModules();
		page.body.children = [];
		page.activeElement = page.body;
		page.focusin.clear();
		vi.stubGlobal('HTMLElement', El);
		vi.stubGlobal('document', page);
		({ dialogFocus, closesDialog, keyTarget } = await import('./dialogFocus'));
	});
	afterEach(() => vi.unstubAllGlobals());

	/** A question asked from a dialog opened from the page, its "yes" focused. */
	async function questionAskedFromADialog() {
		new El('opener', page.body).focus();
		const a = await open(dialogFocus, 'a', ['a-field', 'ask']);
		a.els.ask.focus();
		const question = await open(dialogFocus, 'question', ['no', 'yes']);
		question.els.yes.focus();
		return { a, question };
	}

	it('goes from a dialog opened over another back to its opener, and from that one to its own', async () => {
		const opener = new El('opener', page.body);
		opener.focus();
		const a = await open(dialogFocus, 'a', ['a-field', 'a-more']);
		a.els['a-more'].focus();
		const b = await open(dialogFocus, 'b', ['b-field']);
		expect(focused()).toBe('b-field');
		b.close();
		expect(focused()).toBe('a-more');
		a.close();
		expect(focused()).toBe('opener');
	});

	// The question asked from a dialog stays when the dialog closes beneath it (the playback
	// that ended took the track its dialog was for): the focus left the question's answer for
	// its first button, and once answered went to the page, so the next Tab began at the top.
	it('leaves the focus on a question when the dialog beneath it closes, and then goes to where that was opened from', async () => {
		const { a, question } = await questionAskedFromADialog();
		a.close();
		await settle();
		expect(focused()).toBe('yes');
		question.close();
		expect(focused()).toBe('opener');
	});

	// The tag editor is made anew for the next track: made over the question it stood beneath,
	// it took the keys and the focus from the question still shown over it.
	it('keeps a dialog made anew beneath a question beneath it, with the opener of the one it replaces', async () => {
		const { a, question } = await questionAskedFromADialog();
		a.close();
		const again = await open(dialogFocus, 'a-again', ['a2-field']);
		expect(focused()).toBe('yes');
		question.close();
		// the dialog below takes the focus that went back past it to the page
		expect(focused()).toBe('a2-field');
		again.close();
		expect(focused()).toBe('opener');
	});

	// The file picker closed on any Escape: one that answered a question shown over it (a
	// pairing asked for meanwhile) cancelled the pick as well.
	it('gives Escape to the newest dialog alone, and not when it was taken, empties a search field or ends a composition', async () => {
		const picker = await open(dialogFocus, 'picker', ['folder']);
		const question = await open(dialogFocus, 'question', ['no', 'yes']);
		const key = (k: Partial<KeyboardEvent>) => ({ key: 'Escape', isComposing: false, keyCode: 27, defaultPrevented: false, ...k }) as KeyboardEvent;
		const card = (d: { els: Record<string, El> }) => Object.values(d.els)[0].parent as unknown as HTMLElement;
		const search = (value: string) => ({ tagName: 'INPUT', type: 'search', value, readOnly: false }) as unknown as EventTarget;
		const cases: [string, Partial<KeyboardEvent>, { els: Record<string, El> }, boolean][] = [
			['Escape on the newest', {}, question, true],
			['Escape on the one beneath', {}, picker, false],
			['an Escape already taken', { defaultPrevented: true }, question, false],
			['the Escape of a composition', { isComposing: true }, question, false],
			['another key', { key: 'Enter', keyCode: 13 }, question, false],
			// A search field empties itself on Escape, and the next one closes the dialog.
			['Escape in a search field with text', { target: search('mit') }, question, false],
			['Escape in an empty search field', { target: search('') }, question, true],
			['Escape in a text field with text', { target: { tagName: 'INPUT', type: 'text', value: 'mit' } as unknown as EventTarget }, question, true]
		];
		expect(cases.map(([what, k, d]) => [what, closesDialog(key(k), card(d))])).toEqual(cases.map(([what, , , does]) => [what, does]));
		question.close();
		expect(closesDialog(key({}), card(picker))).toBe(true);
	});

	// A click on a dialog's text leaves the focus on the page, and no focusin brings it back:
	// the keys pressed then are the dialog's still, not the window's behind it.
	it('gives a key pressed while the focus fell out of the newest dialog to that dialog', async () => {
		const row = new El('row', page.body);
		const a = await open(dialogFocus, 'a', ['a-field']);
		const question = await open(dialogFocus, 'question', ['yes']);
		const cardOf = (d: { els: Record<string, El> }) => Object.values(d.els)[0].parent;
		page.activeElement = page.body;
		expect(keyTarget(page.activeElement as unknown as EventTarget)).toBe(cardOf(question));
		expect(keyTarget(question.els.yes as unknown as EventTarget)).toBe(question.els.yes);
		expect(keyTarget(row as unknown as EventTarget)).toBe(cardOf(question));
		question.close();
		page.activeElement = page.body;
		expect(keyTarget(page.body as unknown as EventTarget)).toBe(cardOf(a));
		a.close();
		expect(keyTarget(page.body as unknown as EventTarget)).toBe(page.body);
	});
});
