// The backdrop closes its dialog on a click pressed and released on it, not on a drag that
// began inside the card (text selected in a field past the card's edge) and ended over it.
import { describe, expect, it } from 'vitest';
import { backdropClose } from './backdropClose';

/** A backdrop element as the action sees it: its listeners, called with the events a browser sends. */
function backdrop() {
	const listeners = new Map<string, (e: unknown) => void>();
	const node = {
		addEventListener: (type: string, fn: (e: unknown) => void) => listeners.set(type, fn),
		removeEventListener: (type: string) => listeners.delete(type)
	};
	const card = {};
	let closed = 0;
	const action = backdropClose(node as unknown as HTMLElement, () => closed++);
	const on = (el: object) => ({ target: el, currentTarget: node });
	const send = (type: 'pointerdown' | 'click', where: 'backdrop' | 'card') => listeners.get(type)?.(on(where === 'card' ? card : node));
	return { send, closed: () => closed, action, listeners };
}

describe('a dialog backdrop', () => {
	it.each([
		['pressed and released on the backdrop', ['pointerdown', 'backdrop', 'click', 'backdrop'], 1],
		// the browser sends the click to the common ancestor: the backdrop
		['pressed in the card, released over the backdrop', ['pointerdown', 'card', 'click', 'backdrop'], 0],
		['pressed on the backdrop, released in the card', ['pointerdown', 'backdrop', 'click', 'card'], 0],
		['clicked in the card', ['pointerdown', 'card', 'click', 'card'], 0],
		// a drag out of the card, then a plain click on the backdrop
		['a drag out, then a click', ['pointerdown', 'card', 'click', 'backdrop', 'pointerdown', 'backdrop', 'click', 'backdrop'], 1]
	] as const)('%s', (_, steps, closes) => {
		const b = backdrop();
		for (let i = 0; i < steps.length; i += 2) b.send(steps[i] as 'pointerdown' | 'click', steps[i + 1] as 'backdrop' | 'card');
		expect(b.closed()).toBe(closes);
	});

	it('calls the close it was last given and lets go of the backdrop when it goes', () => {
		const b = backdrop();
		let other = 0;
		b.action.update(() => other++);
		b.send('pointerdown', 'backdrop');
		b.send('click', 'backdrop');
		expect([b.closed(), other]).toEqual([0, 1]);
		b.action.destroy();
		expect(b.listeners.size).toBe(0);
	});
});
