// The playlist on a phone held upright is a sheet that slides off the screen when closed: off
// the screen is not out of reach, so the closed list must leave a screen reader's and the
// focus's reach, and come back with the sheet.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge({ page: false })));
afterEach(() => bridge.uninstall());

describe('playlist sheet', () => {
	it.each([
		[false, ['header', 'div', 'footer']],
		[true, []]
	])('shown %s: the parts out of reach are %j', async (shown, inert) => {
		const { render } = await import('svelte/server');
		const { default: PlaylistView } = await import('./PlaylistView.svelte');
		const body = render(PlaylistView, { props: { shown } }).body;
		expect([...body.matchAll(/<(\w+)[^>]*\sinert(?:=""|\s|>)/g)].map((m) => m[1])).toEqual(inert);
	});
});
