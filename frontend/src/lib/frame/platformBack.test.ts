// The touch build's back action and links: the newest overlay closes first, the app goes to
// the background only when nothing is left, and a link event hands its address on.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, settle, type FakeBridge } from '$lib/shared/testing/fakeBridge';

let bridge: FakeBridge;
beforeEach(() => {
	bridge = installFakeBridge();
	bridge.on('app_move_to_background', () => {
		throw 'Nur auf Android verfügbar.';
	});
});
afterEach(() => {
	bridge.uninstall();
	vi.restoreAllMocks();
});

describe('platform back', () => {
	it('closes overlays newest first, then moves the app to the background', async () => {
		const { BACK_EVENT, listenPlatformEvents } = await import('./platformBack');
		const { pushBackHandler } = await import('../shared/backStack');
		const closed: string[] = [];
		pushBackHandler(() => void closed.push('sheet'));
		pushBackHandler(() => void closed.push('dialog'));
		const stop = await listenPlatformEvents();
		for (let i = 0; i < 3; i++) {
			bridge.fire(BACK_EVENT, null);
			await settle();
		}
		expect(closed).toEqual(['dialog', 'sheet']);
		expect(bridge.callsOf('app_move_to_background')).toHaveLength(1);
		stop();
		bridge.fire(BACK_EVENT, null);
		await settle();
		expect(bridge.callsOf('app_move_to_background')).toHaveLength(1);
	});

	it('hands a link event\'s address to the link handler and ignores one without', async () => {
		const { LINK_EVENT, listenPlatformEvents } = await import('./platformBack');
		const opened: string[] = [];
		const stop = await listenPlatformEvents({ openLink: async (url) => void opened.push(url) });
		bridge.fire(LINK_EVENT, { url: 'mavelin://pair?v=1' });
		bridge.fire(LINK_EVENT, {});
		bridge.fire(LINK_EVENT, null);
		await settle();
		expect(opened).toEqual(['mavelin://pair?v=1']);
		stop();
	});
});
